// Sample packets from a hub reach the registered callbacks through the exports: during polls and
// during the wait of a get call, with the samples untouched.
#include "stream_support.h"
#include "support/client_on_scripted_hub.h"

#include <chrono>
#include <string>

using namespace pelkqelta::test;
using pelkqelta::CMD_GET_DEVICE_INFO;
using pelkqelta::NOTE_SAMPLES;

namespace {

// Tests register recorders with listen, then push frames through send_and_settle, which returns
// only after the marker behind them has arrived or the time is up. The marker occupies stream (6,
// 3), so tests must leave that stream alone.
class SampleDelivery : public ClientOnScriptedHub {
  protected:
    // The recorder has to outlive its registration, or be cleared before it goes away, because the
    // library is given its address. Its sample size must match the kind for the recorded bytes to
    // be right.
    void listen(int kind, int index, Recorder& recorder) {
        recorder.sample_size = kind == 1 ? 4 : kind == 4 ? 16 : 8;
        ASSERT_TRUE(qelta_set_sample_callback(client, kind, index, record_samples, &recorder))
            << qelta_getlasterror();
    }

    // Sends `bytes`, then a marker packet on stream (6, 3), and polls until the marker has
    // arrived, so every frame before it has been dispatched. Returns what the library printed.
    std::string send_and_settle(const Bytes& bytes) {
        Recorder marker;
        EXPECT_TRUE(qelta_set_sample_callback(client, 6, 3, record_samples, &marker));
        // Capturing starts before the send, so anything printed while the frames are dispatched is
        // included.
        testing::internal::CaptureStdout();
        // SSRC 28 is 6 * 4 + 3 + 1. The marker carries no samples, yet its callback still runs,
        // with a count of 0.
        hub.send(join({bytes, samples_frame(28, {})}));
        // If the marker never arrives, the loop ends after 5 s and the size check below fails
        // instead of the test hanging.
        const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (marker.deliveries.empty() && std::chrono::steady_clock::now() < limit) {
            EXPECT_TRUE(qelta_poll(client, 10)) << qelta_getlasterror();
        }
        std::string printed = testing::internal::GetCapturedStdout();
        EXPECT_EQ(marker.deliveries.size(), 1U);
        // The marker is a local, so its registration must not survive this function.
        qelta_clear_sample_callback(client, 6, 3);
        return printed;
    }
};

TEST_F(SampleDelivery, SampleSizeFollowsTheKind) {
    // 48 bytes divide evenly by all three sample sizes: 12 samples of 4 bytes, 6 of 8 and 3 of 16.
    const struct {
        int kind;
        uint32_t count_of_48_bytes;
    } cases[] = {{0, 6}, {1, 12}, {2, 6}, {3, 6}, {4, 3}, {5, 6}, {6, 6}};
    Recorder recorders[7];
    Bytes frames;
    for (const auto& c : cases) {
        listen(c.kind, 1, recorders[c.kind]);
        frames = join(
            {frames, samples_frame(static_cast<uint32_t>(c.kind * 4 + 2), counting_bytes(48))});
    }
    send_and_settle(frames);
    for (const auto& c : cases) {
        SCOPED_TRACE("kind " + std::to_string(c.kind));
        ASSERT_EQ(recorders[c.kind].deliveries.size(), 1U);
        EXPECT_EQ(recorders[c.kind].deliveries[0].count, c.count_of_48_bytes);
    }
}

TEST_F(SampleDelivery, StreamKind2Index3IsSsrc12AndGetsTheExactSampleBytes) {
    Recorder recorder;
    listen(2, 3, recorder);
    const Bytes packet = rtp_packet(9, 77, 12, counting_bytes(88, 0x40));
    const Bytes frame = hub_frame(NOTE_SAMPLES, packet);
    // 7 bytes of frame header, 12 of RTP header and 88 of samples; at 8 bytes each, those are the
    // 11 samples expected below.
    ASSERT_EQ(frame.size(), 107U);
    send_and_settle(frame);
    ASSERT_EQ(recorder.deliveries.size(), 1U);
    EXPECT_EQ(recorder.deliveries[0].count, 11U);
    EXPECT_EQ(recorder.deliveries[0].bytes, Bytes(packet.begin() + 12, packet.end()));
}

TEST_F(SampleDelivery, OnlyWholeSamplesAreCounted) {
    const struct {
        int kind;
        size_t packet_length;
        uint32_t count;
    } cases[] = {{1, 25, 3}, {0, 12, 0}, {4, 12 + 16 + 15, 1}, {3, 12 + 7, 0}};
    for (const auto& c : cases) {
        SCOPED_TRACE("packet of " + std::to_string(c.packet_length) + " bytes");
        Recorder recorder;
        listen(c.kind, 0, recorder);
        const Bytes packet = rtp_packet(1, 1, static_cast<uint32_t>(c.kind * 4 + 1),
                                        counting_bytes(c.packet_length - 12, 0x90));
        send_and_settle(hub_frame(NOTE_SAMPLES, packet));
        ASSERT_EQ(recorder.deliveries.size(), 1U);
        EXPECT_EQ(recorder.deliveries[0].count, c.count);
        EXPECT_EQ(recorder.deliveries[0].bytes,
                  Bytes(packet.begin() + 12, packet.begin() + 12 + c.count * recorder.sample_size));
        // The recorder ends with this iteration, so its registration has to go first.
        qelta_clear_sample_callback(client, c.kind, 0);
    }
}

TEST_F(SampleDelivery, FirstTwoHeaderBytesChangeNothing) {
    Recorder recorder;
    listen(0, 0, recorder);
    Bytes frames;
    // In RTP these bytes hold the version, padding and extension flags, CSRC count, marker and
    // payload type. 0xFF announces padding, an extension and 15 CSRC entries, yet the samples must
    // still be taken from byte 12 on.
    for (const uint8_t first : {0x00, 0x8F, 0xBF, 0xFF}) {
        for (const uint8_t second : {0x00, 0x80, 0xFF}) {
            Bytes packet = rtp_packet(1, 1, 1, counting_bytes(16));
            packet[0] = first;
            packet[1] = second;
            frames = join({frames, hub_frame(NOTE_SAMPLES, packet)});
        }
    }
    send_and_settle(frames);
    // Four first bytes times three second bytes. All twelve packets share one sequence number, so
    // repeats must be delivered too.
    ASSERT_EQ(recorder.deliveries.size(), 12U);
    for (const Delivery& delivery : recorder.deliveries) {
        EXPECT_EQ(delivery.count, 2U);
        EXPECT_EQ(delivery.bytes, counting_bytes(16));
    }
}

TEST_F(SampleDelivery, PacketsOfNoRegisteredStreamAreDroppedSilently) {
    Recorder recorder;
    listen(1, 0, recorder); // SSRC 5
    qelta_clear_sample_callback(client, 1, 0);
    Recorder neighbour;
    listen(1, 1, neighbour); // SSRC 6
    Bytes frames;
    // 0 and 29 lie just outside the valid range of 1 to 28, 5 was cleared above and 7 was never
    // registered. 0x06000000 is the neighbour's 6 with its bytes reversed, so reading the SSRC in
    // the wrong byte order would deliver it.
    for (const uint32_t ssrc : {0U, 29U, 5U, 7U, 0x06000000U, 0xFFFFFFFFU}) {
        frames = join({frames, samples_frame(ssrc, counting_bytes(8))});
    }
    EXPECT_EQ(send_and_settle(frames), "");
    EXPECT_TRUE(recorder.deliveries.empty());
    EXPECT_TRUE(neighbour.deliveries.empty());
}

TEST_F(SampleDelivery, ShortPacketsAreDroppedAndLaterFramesStillArrive) {
    Recorder recorder;
    listen(0, 0, recorder);
    const Bytes packet = rtp_packet(1, 1, 1, counting_bytes(8));
    Bytes frames;
    // Every length from 0 to 11 is short of the RTP header. The whole packet sent last shows that
    // the frame boundaries were kept.
    for (size_t length = 0; length < 12; ++length) {
        frames =
            join({frames, hub_frame(NOTE_SAMPLES, Bytes(packet.begin(), packet.begin() + length))});
    }
    frames = join({frames, hub_frame(NOTE_SAMPLES, packet)});
    EXPECT_EQ(send_and_settle(frames), "");
    ASSERT_EQ(recorder.deliveries.size(), 1U);
    EXPECT_EQ(recorder.deliveries[0].count, 1U);
}

TEST_F(SampleDelivery, RegisteringAgainReplacesTheCallbackAndRestartsTracking) {
    Recorder first, second;
    listen(3, 2, first);
    send_and_settle(samples_frame(15, counting_bytes(8), 500, 9000));
    // The packet had sequence number 500, timestamp 9000 and one 8-byte sample, so the next one is
    // expected at 501 and 9001.
    EXPECT_EQ(client->sources_by_ssrc.at(15)->next_sequence, 501U);
    EXPECT_EQ(client->sources_by_ssrc.at(15)->next_timestamp, 9001U);

    listen(3, 2, second);
    // Checked before another packet arrives, as that would move the values on again.
    EXPECT_EQ(client->sources_by_ssrc.at(15)->next_sequence, 0U);
    EXPECT_EQ(client->sources_by_ssrc.at(15)->next_timestamp, 0U);
    send_and_settle(samples_frame(15, counting_bytes(16), 501, 9001));
    EXPECT_EQ(first.deliveries.size(), 1U);
    ASSERT_EQ(second.deliveries.size(), 1U);
    EXPECT_EQ(second.deliveries[0].count, 2U);
}

TEST_F(SampleDelivery, ClearingStopsOnlyItsOwnStream) {
    Recorder slot0, slot1, slot2;
    listen(0, 0, slot0);
    listen(0, 1, slot1);
    listen(0, 2, slot2);
    EXPECT_TRUE(qelta_clear_sample_callback(client, 0, 1));
    // Clearing a stream without a callback counts as success, which the cleanup in other tests
    // relies on.
    EXPECT_TRUE(qelta_clear_sample_callback(client, 5, 3)); // never registered
    send_and_settle(join({samples_frame(1, counting_bytes(8)), samples_frame(2, counting_bytes(8)),
                          samples_frame(3, counting_bytes(8))}));
    EXPECT_EQ(slot0.deliveries.size(), 1U);
    EXPECT_TRUE(slot1.deliveries.empty());
    EXPECT_EQ(slot2.deliveries.size(), 1U);
    EXPECT_TRUE(routing_is_consistent(*client));
}

// What a callback does to the streams while it runs, and what the packets after it see.
struct Rearranging {
    TavroClient* client = nullptr;
    int calls = 0;
    Recorder own_stream;   // later callback of (0, 0), SSRC 1
    Recorder other_stream; // callback of (2, 0), SSRC 9
};

// The two later packets on this stream find no callback, so `calls` stays at 1.
void clear_own_stream(void* data, const uint8_t*, uint32_t) {
    auto& self = *static_cast<Rearranging*>(data);
    ++self.calls;
    qelta_clear_sample_callback(self.client, 0, 0);
}

// Takes effect from the next packet: the second and third go to `own_stream`.
void replace_own_callback(void* data, const uint8_t*, uint32_t) {
    auto& self = *static_cast<Rearranging*>(data);
    ++self.calls;
    qelta_set_sample_callback(self.client, 0, 0, record_samples, &self.own_stream);
}

// The packet for SSRC 9 is sent in the same batch, behind those of the old stream, and must reach
// a callback that was registered only while the first packet was handled.
void move_to_other_stream(void* data, const uint8_t*, uint32_t) {
    auto& self = *static_cast<Rearranging*>(data);
    ++self.calls;
    qelta_clear_sample_callback(self.client, 0, 0);
    qelta_set_sample_callback(self.client, 2, 0, record_samples, &self.other_stream);
}

TEST_F(SampleDelivery, CallbackMayRearrangeStreamsItsOwnIncluded) {
    const struct {
        const char* name;
        qelta_sample_callback callback;
        size_t later_on_own_stream;
        size_t on_other_stream;
    } cases[] = {{"clears its own stream", clear_own_stream, 0, 0},
                 {"replaces its own callback", replace_own_callback, 2, 0},
                 {"moves to another stream", move_to_other_stream, 0, 1}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Rearranging state;
        state.client = client;
        ASSERT_TRUE(qelta_set_sample_callback(client, 0, 0, c.callback, &state));
        const Bytes on_own = samples_frame(1, counting_bytes(8));
        // Three packets for the stream under test and one for (2, 0), sent together so that later
        // ones may already be waiting when the callback changes the routing.
        send_and_settle(join({on_own, on_own, on_own, samples_frame(9, counting_bytes(8))}));
        EXPECT_EQ(state.calls, 1);
        EXPECT_EQ(state.own_stream.deliveries.size(), c.later_on_own_stream);
        EXPECT_EQ(state.other_stream.deliveries.size(), c.on_other_stream);
        EXPECT_TRUE(routing_is_consistent(*client));
        // `state` ends with this iteration, so both streams it may be registered on are cleared,
        // whichever the case used.
        qelta_clear_sample_callback(client, 0, 0);
        qelta_clear_sample_callback(client, 2, 0);
    }
}

TEST_F(SampleDelivery, CallbacksRunDuringTheWaitOfAGetCall) {
    Recorder recorder;
    listen(1, 3, recorder); // SSRC 8
    // Two sample frames are placed ahead of the answer, and the test never polls, so only the get
    // call itself can deliver them.
    hub.reply_to(
        CMD_GET_DEVICE_INFO,
        Reply{join({samples_frame(8, counting_bytes(4)), samples_frame(8, counting_bytes(8)),
                    hub_frame(CMD_GET_DEVICE_INFO, counting_bytes(sizeof(DeviceInfo)))}),
              9, std::chrono::milliseconds(1)});
    DeviceInfo info{};
    ASSERT_TRUE(qelta_get_device_info(client, &info)) << qelta_getlasterror();
    ASSERT_EQ(recorder.deliveries.size(), 2U);
    // Kind 1 has 4-byte samples, so the 4-byte and 8-byte payloads hold one and two, in the order
    // sent.
    EXPECT_EQ(recorder.deliveries[0].count, 1U);
    EXPECT_EQ(recorder.deliveries[1].count, 2U);
    EXPECT_EQ(recorder.deliveries[1].bytes, counting_bytes(8));
}

} // namespace
