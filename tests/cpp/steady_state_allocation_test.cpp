// The C++ layer adds no allocation to the steady state: sample blocks reach the callables,
// and gets, sets, heartbeats and polls run, without a single allocation, on a Hub and on a
// Session (whose thread counts as well).
#include "support/counting_allocator.h"
#include "support/hub_process.h"

#include <atomic>
#include <chrono>
#include <gtest/gtest.h>
#include <pelkqelta.hpp>
#include <thread>

using namespace pelkqelta;
using namespace std::chrono_literals;
namespace allocations = pelkqelta::test::allocations;

namespace {

const std::vector<std::string> kStreams = {"-s", "0:0", "-s", "4:1", "-r", "20000", "-p", "20"};

TEST(SteadyState, HubCallsAndSampleDeliveryAllocateNothing) {
    if (!allocations::counted()) GTEST_SKIP() << "allocations are not counted in this build";
    pelkqelta::test::HubProcess simulator(kStreams);
    Hub hub(simulator.host());
    uint64_t samples = 0;
    float sum = 0;
    hub.on_samples(StreamId(0, 0), [&](const SampleBlock& block) { samples += block.count(); });
    hub.on_samples(StreamId(4, 1), [&](const SampleBlock& block) {
        for (uint32_t n = 0; n < block.count(); ++n)
            sum += block.f32(n, 3);
    });
    hub.start_streaming();
    hub.poll(50ms); // the library's buffers and the stream's tracking are set up by now

    const size_t before = allocations::made_on_this_thread();
    Config config = hub.config();
    for (int i = 0; i < 50; ++i) {
        hub.poll(2ms);
        config = hub.config();
        hub.set(config);
        static_cast<void>(hub.loss_stats());
        hub.heartbeat();
    }
    const uint64_t received = samples;
    EXPECT_EQ(allocations::made_on_this_thread() - before, 0U);
    EXPECT_GT(received, 0U);
    hub.stop_streaming();
}

TEST(SteadyState, SessionCallsAndItsThreadAllocateNothing) {
    if (!allocations::counted()) GTEST_SKIP() << "allocations are not counted in this build";
    pelkqelta::test::HubProcess simulator(kStreams);
    std::atomic<uint64_t> samples{0}; // before the session, which calls back until it ends
    Session session(simulator.host());
    session.on_samples(StreamId(0, 0), [&](const SampleBlock& block) { samples += block.count(); });
    session.start_streaming();
    std::this_thread::sleep_for(50ms);

    const size_t before = allocations::made(); // every thread: this one and the session's
    for (int i = 0; i < 50; ++i) {
        Config config = session.config();
        session.set(config);
        (void)session.loss_stats();
    }
    const uint64_t at_end = samples;
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(allocations::made() - before, 0U);
    EXPECT_GT(at_end, 0U);
}

} // namespace
