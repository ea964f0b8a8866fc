// The simulator's sample streams: complete, in order, with continuous RTP headers and the
// documented signal; which streams flow; many clients streaming at once.
#include "pelkqelta.h"
#include "sample_signal.h"
#include "stream_check.h"
#include "support/hub_process.h"
#include "support/raw_client.h"

#include <atomic>
#include <chrono>
#include <gtest/gtest.h>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

using namespace pelkqelta::test::hub;
using namespace pelkqelta::test;

namespace {

using Clock = std::chrono::steady_clock;

// Polls until every check has `samples` samples or `limit` passes, then polls `quiet` longer so
// that samples beyond the expected number would show.
bool poll_until_complete(TavroClient* client, const std::vector<StreamCheck*>& checks,
                         uint64_t samples, std::chrono::milliseconds limit,
                         std::chrono::milliseconds quiet = 150ms) {
    // A steady clock keeps the limit right when the system time is changed during the test.
    const auto deadline = Clock::now() + limit;
    auto complete = [&] {
        for (const StreamCheck* check : checks) {
            // At least `samples` is enough here, so a surplus does not keep the loop running;
            // callers compare for equality afterwards. An empty list counts as complete at once.
            if (check->samples < samples) return false;
        }
        return true;
    };
    while (!complete() && Clock::now() < deadline) {
        // Short polls of 20 ms let the loop look at the counts and the deadline often.
        if (!qelta_poll(client, 20)) return false;
    }
    // The result says only that polling worked. It is also true when the limit ran out with
    // samples missing, so callers must check the counts themselves.
    return qelta_poll(client, static_cast<int>(quiet.count()));
}

// RTP fields have the high byte first: FF FB gives 255 * 256 + 251 = 65531.
uint16_t be16(const uint8_t* at) {
    return static_cast<uint16_t>((at[0] << 8) | at[1]);
}
uint32_t be32(const uint8_t* at) {
    return (uint32_t{at[0]} << 24) | (uint32_t{at[1]} << 16) | (uint32_t{at[2]} << 8) | at[3];
}

// Expected state of one stream, kept in a map under its SSRC. The two next_ fields have the widths
// of the RTP header fields, so they wrap exactly as the headers do. `samples` comes last with a
// default, so a track can be set up from the first four values.
struct RtpTrack {
    int kind;
    int index;
    uint16_t next_sequence;
    uint32_t next_timestamp;
    uint64_t samples = 0;
};

// Reads NOTE_SAMPLES frames until every track has `samples` samples, checking each packet's
// RTP header against the track and its samples against the signal.
void read_rtp(RawClient& raw, std::map<uint32_t, RtpTrack>& tracks, uint64_t samples,
              uint32_t rate) {
    auto complete = [&] {
        for (const auto& [ssrc, track] : tracks) {
            if (track.samples < samples) return false;
        }
        return true;
    };
    while (!complete()) {
        const auto frame = raw.next_frame();
        ASSERT_TRUE(frame.has_value()) << "stream ended early";
        ASSERT_EQ((*frame)[3], 0x15);
        const uint8_t* packet = frame->data() + 7;
        const size_t length = frame->size() - 7;
        ASSERT_GE(length, 12U);
        EXPECT_EQ(packet[0], 0x80); // version 2, no padding, extension or CSRC
        const uint32_t ssrc = be32(packet + 8);
        ASSERT_EQ(tracks.count(ssrc), 1U) << "unexpected SSRC " << ssrc;
        RtpTrack& track = tracks.at(ssrc);
        ASSERT_EQ(ssrc, pelkqelta::hub::stream_ssrc(track.kind, track.index));
        EXPECT_EQ(be16(packet + 2), track.next_sequence);
        EXPECT_EQ(be32(packet + 4), track.next_timestamp);
        const uint32_t size = pelkqelta::hub::bytes_per_sample(track.kind);
        ASSERT_EQ((length - 12) % size, 0U);
        const uint32_t count = static_cast<uint32_t>((length - 12) / size);
        for (uint32_t i = 0; i < count; ++i) {
            for (uint32_t c = 0; c < pelkqelta::hub::channels_per_sample(track.kind); ++c) {
                ASSERT_EQ(pelkqelta::hub::read_channel(packet + 12 + size_t{i} * size, c),
                          pelkqelta::hub::signal_value(track.kind, track.index,
                                                       track.next_timestamp + i, c, rate));
            }
        }
        track.next_sequence = static_cast<uint16_t>(be16(packet + 2) + 1);
        track.next_timestamp = be32(packet + 4) + count;
        track.samples += count;
    }
}

} // namespace

TEST(HubStreaming, KnownNumberOfSamplesArriveCompleteAndMatchTheSignal) {
    struct Case {
        uint32_t samples;
        uint32_t packet_samples;
        // Packets expected for each stream: samples divided by packet_samples, rounded up, as in
        // 12000 / 4000 = 3.
        uint64_t packets;
    };
    // The 64019 bytes named below are 7 for the frame header, 12 for the RTP header and 4000 * 16
    // for the samples.
    const Case cases[] = {
        // 1000 = 27 * 37 + 1: the last packet of each stream holds one sample.
        {1000, 37, 28},
        // 4000 samples of 16 bytes make frames of 64019 bytes, close to the largest there is,
        // that no single receive of the library holds together with their neighbours.
        {12000, 4000, 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.packet_samples);
        // At 20000 samples a second the runs last 50 ms and 600 ms, well inside the 10 s limit
        // used below.
        HubProcess hub({"--stream", "1:0", "--stream", "4:2", "--stream", "6:3", "--samples",
                        std::to_string(c.samples), "--rate", "20000", "--packet-samples",
                        std::to_string(c.packet_samples)});
        TavroClient* client = qelta_open(hub.host());
        ASSERT_NE(client, nullptr) << qelta_getlasterror();
        StreamCheck kind1(1, 0, 20000);
        StreamCheck kind4(4, 2, 20000);
        StreamCheck kind6(6, 3, 20000);
        // Registration comes before the start command, so the first packets already find their
        // checks.
        for (StreamCheck* check : {&kind1, &kind4, &kind6}) {
            ASSERT_TRUE(check->register_on(client));
        }

        ASSERT_TRUE(qelta_start_stop_stream(client, 1)) << qelta_getlasterror();
        ASSERT_TRUE(poll_until_complete(client, {&kind1, &kind4, &kind6}, c.samples, 10s))
            << qelta_getlasterror();
        for (const StreamCheck* check : {&kind1, &kind4, &kind6}) {
            // Equality matters here: the quiet period at the end of the polling gives surplus
            // samples time to arrive and be counted.
            EXPECT_EQ(check->samples, c.samples) << check->kind << ":" << check->index;
            EXPECT_EQ(check->packets, c.packets);
            EXPECT_EQ(check->mismatches, 0U);
        }
        qelta_close(client);
    }
}

TEST(HubStreaming, RtpHeadersRunOnAcrossWrapsAndRestarts) {
    // Sequence numbers wrap after 5 packets, timestamps after 100 samples.
    HubProcess hub({"--stream", "0:0", "--stream", "4:3", "--samples", "300", "--rate", "10000",
                    "--packet-samples", "20", "--first-sequence", "65531", "--first-timestamp",
                    "4294967196"});
    RawClient raw(hub.host());
    std::map<uint32_t, RtpTrack> tracks = {
        {pelkqelta::hub::stream_ssrc(0, 0), {0, 0, 65531, 4294967196U}},
        {pelkqelta::hub::stream_ssrc(4, 3), {4, 3, 65531, 4294967196U}},
    };
    raw.send_request(0x14, {0x01});
    const auto ack = raw.next_frame();
    ASSERT_TRUE(ack.has_value());
    EXPECT_EQ((*ack)[3], 0x14);
    EXPECT_EQ(ack->at(7), 0x06);
    read_rtp(raw, tracks, 300, 10000);
    EXPECT_FALSE(raw.next_frame(150ms).has_value()) << "more than --samples samples";

    // A new start sends the next 300 samples of each stream, headers continuing.
    raw.send_request(0x14, {0x02});
    const auto second_ack = raw.next_frame_with_code(0x14);
    ASSERT_TRUE(second_ack.has_value());
    read_rtp(raw, tracks, 600, 10000);
    for (const auto& [ssrc, track] : tracks) {
        EXPECT_EQ(track.samples, 600U);
        EXPECT_EQ(track.next_sequence, static_cast<uint16_t>(65531 + 30));
        EXPECT_EQ(track.next_timestamp, static_cast<uint32_t>(4294967196U + 600));
    }
}

TEST(HubStreaming, ChannelSelectionChoosesTheStreamsAndStopEndsThem) {
    HubProcess hub({"--rate", "4000", "--packet-samples", "20"});
    TavroClient* client = qelta_open(hub.host());
    TavroClient* other = qelta_open(hub.host());
    ASSERT_NE(other, nullptr) << qelta_getlasterror();
    StreamCheck default_a(0, 0, 4000);
    StreamCheck default_b(1, 0, 4000);
    StreamCheck chosen(2, 1, 4000);
    for (StreamCheck* check : {&default_a, &default_b, &chosen}) {
        ASSERT_TRUE(check->register_on(client));
    }

    // Before any selection the hub streams 0:0 and 1:0.
    ASSERT_TRUE(qelta_start_stop_stream(client, 1)) << qelta_getlasterror();
    ASSERT_TRUE(qelta_poll(client, 200));
    EXPECT_GT(default_a.samples, 0U);
    EXPECT_GT(default_b.samples, 0U);
    EXPECT_EQ(chosen.samples, 0U);

    // A selection made on another connection applies to this one's streaming.
    ChannelSelection selection{};
    selection.entries_count = 2;
    selection.entries[0] = {static_cast<uint8_t>(pelkqelta::hub::stream_slot(2, 1)), true, 0};
    selection.entries[1] = {static_cast<uint8_t>(pelkqelta::hub::stream_slot(0, 0)), false, 0};
    ASSERT_TRUE(qelta_select_channels(other, &selection)) << qelta_getlasterror();
    ASSERT_TRUE(qelta_poll(client, 100)); // packets already on their way
    for (StreamCheck* check : {&default_a, &default_b})
        check->restart_counts();
    ASSERT_TRUE(qelta_poll(client, 200));
    EXPECT_EQ(default_a.samples, 0U);
    EXPECT_EQ(default_b.samples, 0U);
    EXPECT_GT(chosen.samples, 0U);

    ASSERT_TRUE(qelta_start_stop_stream(client, 0)) << qelta_getlasterror();
    ASSERT_TRUE(qelta_poll(client, 50));
    chosen.restart_counts();
    ASSERT_TRUE(qelta_poll(client, 200));
    EXPECT_EQ(chosen.samples, 0U);
    for (const StreamCheck* check : {&default_a, &default_b, &chosen}) {
        EXPECT_EQ(check->mismatches, 0U);
    }
    qelta_close(other);
    qelta_close(client);
}

TEST(HubStreaming, ThirtyTwoClientsStreamAtOnceWithoutLosingAFrame) {
    constexpr int kClients = 32;
    // Each stream carries 3000 / 60 = 50 packets, which makes 32 * 3 * 50 = 4800 packets for the
    // hub to send in about 100 ms of signal.
    constexpr uint64_t kSamples = 3000;
    HubProcess hub({"--quiet", "--stream", "1:1", "--stream", "4:0", "--stream", "5:3", "--samples",
                    std::to_string(kSamples), "--rate", "30000", "--packet-samples", "60"});
    struct Client {
        TavroClient* handle = nullptr;
        std::unique_ptr<StreamCheck> checks[3];
        // Stays false when the start command fails and the thread returns early, so the failure is
        // reported by the main thread after the joins.
        bool ok = false;
    };
    // The vector gets its full size here and must not grow later, because the threads hold
    // references to its elements.
    std::vector<Client> clients(kClients);
    for (Client& c : clients) {
        c.handle = qelta_open(hub.host());
        ASSERT_NE(c.handle, nullptr) << qelta_getlasterror();
        c.checks[0] = std::make_unique<StreamCheck>(1, 1, 30000);
        c.checks[1] = std::make_unique<StreamCheck>(4, 0, 30000);
        c.checks[2] = std::make_unique<StreamCheck>(5, 3, 30000);
        for (auto& check : c.checks)
            ASSERT_TRUE(check->register_on(c.handle));
    }
    std::atomic<int> ready{0};
    std::vector<std::thread> threads;
    for (Client& c : clients) {
        threads.emplace_back([&c, &ready] {
            // Each thread reports in and then spins until all 32 have done so, which makes the
            // start commands go out nearly together. A thread works on its own Client only;
            // `ready` is the one variable they share.
            ready.fetch_add(1);
            while (ready.load() < kClients)
                std::this_thread::yield();
            if (!qelta_start_stop_stream(c.handle, 1)) return;
            c.ok = poll_until_complete(c.handle,
                                       {c.checks[0].get(), c.checks[1].get(), c.checks[2].get()},
                                       kSamples, 30s, 300ms);
        });
    }
    // Joining first makes the results written by the threads visible here, so they can be read
    // without locks.
    for (std::thread& thread : threads)
        thread.join();
    for (int i = 0; i < kClients; ++i) {
        Client& c = clients[static_cast<size_t>(i)];
        EXPECT_TRUE(c.ok) << "client " << i;
        for (const auto& check : c.checks) {
            EXPECT_EQ(check->samples, kSamples) << "client " << i << " stream " << check->kind;
            EXPECT_EQ(check->packets, kSamples / 60);
            EXPECT_EQ(check->mismatches, 0U);
        }
        qelta_close(c.handle);
    }
}
