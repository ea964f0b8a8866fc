// Memory and sample streams: a stream of packets allocates nothing, and a registration that runs
// out of memory at any of its allocations leaves the streams as they were.
#include "stream_support.h"
#include "support/counting_allocator.h"
#include "support/sample_tally.h"

#include <new>

using namespace pelkqelta::test;

namespace {

TEST(SampleMemory, StreamingPacketsAllocatesNothing) {
    PairedClient paired;
    SampleTally tallies[3];
    ASSERT_TRUE(qelta_set_sample_callback(paired.client, 0, 0, SampleTally::count, &tallies[0]));
    ASSERT_TRUE(qelta_set_sample_callback(paired.client, 1, 2, SampleTally::count, &tallies[1]));
    ASSERT_TRUE(qelta_set_sample_callback(paired.client, 4, 3, SampleTally::count, &tallies[2]));
    // One batch: packets for the three streams, one for nobody and one too short to route.
    Bytes batch;
    for (int round = 0; round < 100; ++round) {
        const auto sequence = static_cast<uint16_t>(round);
        batch = join({batch, samples_frame(1, counting_bytes(64), sequence),
                      samples_frame(7, counting_bytes(36), sequence),
                      samples_frame(20, counting_bytes(48), sequence),
                      samples_frame(21, counting_bytes(8), sequence),
                      hub_frame(pelkqelta::NOTE_SAMPLES, counting_bytes(11))});
    }
    constexpr int kBatches = 20;
    size_t allocated = 0;
    for (int sent = 0; sent < kBatches; ++sent) {
        ASSERT_EQ(::write(paired.hub_end, batch.data(), batch.size()),
                  static_cast<ssize_t>(batch.size()));
        const size_t before = allocations::made();
        const bool read_all = paired.deliver({});
        allocated += allocations::made() - before;
        ASSERT_TRUE(read_all);
    }
    EXPECT_EQ(allocated, 0U);
    EXPECT_EQ(tallies[0].calls, 100U * kBatches);
    EXPECT_EQ(tallies[0].samples, 8U * 100 * kBatches);
    EXPECT_EQ(tallies[1].samples, 9U * 100 * kBatches);
    EXPECT_EQ(tallies[2].samples, 3U * 100 * kBatches);
}

void first_callback(void*, const uint8_t*, uint32_t) {}
void second_callback(void*, const uint8_t*, uint32_t) {}

TEST(SampleMemory, RegistrationThatRunsOutOfMemoryLeavesTheStreamsAsTheyWere) {
    const struct {
        const char* name;
        bool registered_before;
    } cases[] = {{"new stream", false}, {"stream registered before", true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        PairedClient paired;
        TavroClient& client = *paired.client;
        ASSERT_TRUE(qelta_set_sample_callback(&client, 3, 1, first_callback, nullptr));
        if (c.registered_before) {
            ASSERT_TRUE(qelta_set_sample_callback(&client, 2, 2, first_callback, nullptr));
            // Moves tracking to sequence 100 and timestamp 6, so a failed attempt that reset it
            // would differ from the snapshot.
            ASSERT_TRUE(paired.deliver(samples_frame(11, counting_bytes(8), 99, 5)));
        }
        const RoutingState before(client);
        // Fail the first allocation, then the second, and so on, until registration gets
        // through; every failed attempt must leave the state untouched.
        size_t failures = 0;
        for (size_t nth = 1;; ++nth) {
            allocations::fail_at(nth);
            const bool registered =
                qelta_set_sample_callback(&client, 2, 2, second_callback, nullptr);
            // Disarmed at once: the checks below allocate, and after a success the armed count may
            // not have been reached.
            allocations::fail_at(0);
            if (registered) break;
            ++failures;
            EXPECT_STREQ(qelta_getlasterror(), std::bad_alloc().what());
            EXPECT_TRUE(RoutingState(client) == before) << "allocation " << nth;
            ASSERT_TRUE(routing_is_consistent(client)) << "allocation " << nth;
        }
        // Shows that registration really allocates, so the loop has tried at least two points of
        // failure.
        EXPECT_GE(failures, 2U);
        EXPECT_TRUE(routing_is_consistent(client));
        const auto& registered =
            static_cast<const pelkqelta::CallbackSampleReceiver&>(*client.receiver_slots[10]);
        EXPECT_EQ(registered.callback, second_callback);
        // Success restarts tracking, from 100 in the second case.
        EXPECT_EQ(client.sources_by_ssrc.at(11)->next_sequence, 0U);
    }
}

} // namespace
