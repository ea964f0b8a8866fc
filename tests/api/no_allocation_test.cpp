// The steady state allocates nothing: requests, their responses, heartbeats and sample frames
// all run in the client's own buffers. Only the calling thread's allocations count, since the
// scripted hub's thread allocates freely.
#include "api/tavro_client.h"
#include "bench_streams.h"
#include "pelkqelta.h"
#include "support/counting_allocator.h"
#include "support/sample_tally.h"
#include "support/scripted_hub.h"

#include <cstring>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace {

using pelkqelta::bench::Bytes;
using namespace pelkqelta;
using pelkqelta::test::SampleTally;

Config some_config() {
    Config config{};
    config.f1 = 7;
    config.f2 = true;
    config.f3 = 0.5F;
    std::strcpy(config.f6, "steady");
    return config;
}

// Requests against a scripted hub: every get, set and heartbeat, thousands of times, with sample
// frames arriving between the responses.
TEST(NoAllocation, RequestsAndTheirResponses) {
    pelkqelta::test::ScriptedHub hub;
    Bytes config_payload = {0x08, 0x07, 0x10, 0x01, 0x1D, 0x00, 0x00, 0x00, 0x3F,
                            0x32, 0x06, 's',  't',  'e',  'a',  'd',  'y'};
    // Each get response is preceded by two sample frames, so samples are dispatched inside the
    // wait as well.
    Bytes samples;
    pelkqelta::bench::append_sample_frames(samples, 64, 2);
    const Bytes ack = pelkqelta::bench::hub_frame(CMD_SET_CONFIG, {kAcknowledged});
    hub.reply_always(CMD_GET_CONFIG,
                     pelkqelta::test::join(
                         {samples, pelkqelta::bench::hub_frame(CMD_GET_CONFIG, config_payload)}));
    hub.reply_always(CMD_SET_CONFIG, ack);
    hub.reply_always(CMD_HEARTBEAT, pelkqelta::bench::hub_frame(CMD_HEARTBEAT));
    hub.reply_always(CMD_GET_LOSS_STATS,
                     pelkqelta::bench::hub_frame(CMD_GET_LOSS_STATS, {0x08, 0x01, 0x10, 0x02}));

    TavroClient* client = qelta_open(hub.host());
    ASSERT_NE(client, nullptr) << qelta_getlasterror();
    SampleTally tally;
    ASSERT_TRUE(qelta_set_sample_callback(client, pelkqelta::bench::kStreamKind,
                                          pelkqelta::bench::kStreamIndex, SampleTally::count,
                                          &tally));
    const Config config = some_config();
    Config got{};
    LossStats stats{};
    // One warm-up round: whatever the first use of a path allocates once is not per request.
    ASSERT_TRUE(qelta_get_config(client, &got));

    constexpr int kRounds = 2000;
    const size_t before = pelkqelta::test::allocations::made_on_this_thread();
    int failures = 0;
    for (int round = 0; round < kRounds; ++round) {
        failures += !qelta_get_config(client, &got);
        failures += !qelta_set_config(client, &config);
        failures += !qelta_send_heartbeat(client);
        failures += !qelta_get_loss_stats(client, &stats);
    }
    const size_t allocated = pelkqelta::test::allocations::made_on_this_thread() - before;
    EXPECT_EQ(failures, 0) << qelta_getlasterror();
    EXPECT_EQ(allocated, 0U);
    EXPECT_EQ(got.f1, 7);
    EXPECT_STREQ(got.f6, "steady");
    EXPECT_EQ(stats.f2, 2U);
    EXPECT_EQ(tally.calls, 2U * (kRounds + 1));
    qelta_close(client);
}

// Sample frames of every size the benchmarks use, for a registered stream and for one nobody
// listens to, fed through qelta_poll in receives that split frames anywhere.
TEST(NoAllocation, SampleFrames) {
    int ends[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends), 0);
    auto* client = new TavroClient(ends[0]);
    const int hub_end = ends[1];
    SampleTally tally;
    ASSERT_TRUE(qelta_set_sample_callback(client, pelkqelta::bench::kStreamKind,
                                          pelkqelta::bench::kStreamIndex, SampleTally::count,
                                          &tally));
    Bytes batch;
    uint64_t expected_samples = 0;
    for (const size_t packet : {size_t{32}, size_t{1400}, size_t{60000}}) {
        // The stream's own frames come last, so its count tells when the batch has been read.
        pelkqelta::bench::append_sample_frames(batch, packet, 2, pelkqelta::bench::kStreamSsrc + 1);
        pelkqelta::bench::append_sample_frames(batch, packet, 5);
        expected_samples += 5 * pelkqelta::bench::samples_per_packet(packet);
    }
    constexpr int kBatches = 200;
    size_t allocated = 0;
    for (int sent = 0; sent < kBatches; ++sent) {
        // The writer runs on another thread, so a batch larger than the pair's buffer never
        // blocks this one.
        std::thread writer([&] {
            size_t at = 0;
            while (at < batch.size()) {
                const ssize_t n = ::write(hub_end, batch.data() + at, batch.size() - at);
                if (n <= 0) return;
                at += static_cast<size_t>(n);
            }
        });
        const size_t before = pelkqelta::test::allocations::made_on_this_thread();
        while (tally.samples < expected_samples * static_cast<uint64_t>(sent + 1)) {
            if (!qelta_poll(client, -1)) break;
        }
        allocated += pelkqelta::test::allocations::made_on_this_thread() - before;
        writer.join();
    }
    EXPECT_EQ(allocated, 0U);
    EXPECT_EQ(tally.samples, expected_samples * kBatches);
    EXPECT_EQ(tally.calls, 15U * kBatches);
    qelta_close(client);
    ::close(hub_end);
}

} // namespace
