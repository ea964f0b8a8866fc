// Session: calls from other threads while its thread streams, and what callables may do.
#include "sample_signal.h"
#include "session_support.h"
#include "support/hub_process.h"

#include <atomic>
#include <cstring>
#include <gtest/gtest.h>
#include <pelkqelta.hpp>
#include <string>
#include <thread>

using namespace pelkqelta;
using namespace std::chrono_literals;
using pelkqelta::test::HubProcess;
using pelkqelta::test::cpp::wait_until;

namespace {

// Two threads make gets and sets without pause while the session's thread receives two
// streams at 20000 samples/s each: every call succeeds, and every sample arrives once, in
// order (each checked against the signal for its position).
TEST(Session, CallsFromTwoThreadsWhileStreamingAllSucceedAndNoSampleIsLost) {
    constexpr uint32_t kRate = 20000;
    constexpr uint64_t kSamples = 30000;
    HubProcess simulator({"-s", "0:0", "-s", "4:1", "--samples", std::to_string(kSamples), "-r",
                          std::to_string(kRate), "-p", "20"});
    struct Track {
        std::atomic<uint64_t> samples{0};
        std::atomic<uint64_t> mismatches{0};
    };
    Track tracks[2]; // before the session, whose thread uses them until it ends
    Session session(simulator.host());
    const StreamId streams[2] = {StreamId(0, 0), StreamId(4, 1)};
    for (int i = 0; i < 2; ++i) {
        session.on_samples(streams[i], [&track = tracks[i]](const SampleBlock& block) {
            const StreamId id = block.stream();
            for (uint32_t n = 0; n < block.count(); ++n) {
                const auto t = static_cast<uint32_t>(track.samples++);
                if (block.f32(n, 0) !=
                    pelkqelta::hub::signal_value(id.kind(), id.index(), t, 0, kRate)) {
                    ++track.mismatches;
                }
            }
        });
    }
    auto all_arrived = [&] {
        return tracks[0].samples >= kSamples && tracks[1].samples >= kSamples;
    };

    std::atomic<int> failures{0};
    std::atomic<int> calls{0};
    auto caller = [&](int which) {
        while (!all_arrived()) {
            try {
                if (which == 0) {
                    Config config = session.config();
                    config.f1 = static_cast<uint8_t>(config.f1 + 1);
                    session.set(config);
                } else {
                    (void)session.dsp_parameters();
                    (void)session.loss_stats();
                }
                calls += 2;
            } catch (const std::exception& error) {
                ADD_FAILURE() << error.what();
                ++failures;
                return;
            }
        }
    };
    session.start_streaming();
    std::thread first(caller, 0);
    std::thread second(caller, 1);
    EXPECT_TRUE(wait_until(all_arrived, 20s));
    first.join();
    second.join();
    std::this_thread::sleep_for(100ms); // more than sent would show here
    session.stop();

    EXPECT_EQ(failures, 0);
    EXPECT_GT(calls, 100);
    for (int i = 0; i < 2; ++i) {
        EXPECT_EQ(tracks[i].samples, kSamples) << "stream " << i;
        EXPECT_EQ(tracks[i].mismatches, 0U) << "stream " << i;
    }
}

// From a callable: registering on the same session works (no deadlock on the session's lock);
// a receiving call on it is refused with kind misuse, and that exception, thrown on the
// session's thread, ends the session: stop() rethrows it.
TEST(Session, CallableRegistersOnItsSessionAndAReceivingCallEndsIt) {
    HubProcess simulator({"-s", "0:0", "-s", "1:0", "-r", "4000", "-p", "20"});
    pelkqelta::test::cpp::EventLog events;
    std::atomic<int> second_calls{0};
    Session session(simulator.host(), {}, events.callback());
    session.on_samples(StreamId(0, 0), [&](const SampleBlock&) {
        session.on_samples(StreamId(1, 0), [&](const SampleBlock&) {
            if (++second_calls == 5) (void)session.config();
        });
        session.clear_samples(StreamId(0, 0));
    });
    session.start_streaming();
    EXPECT_TRUE(wait_until([&] { return !session.running(); }));
    try {
        session.stop();
        FAIL() << "no exception";
    } catch (const Error& error) {
        EXPECT_EQ(error.kind(), Error::Kind::misuse);
        EXPECT_EQ(error.operation(), "get configuration");
    }
    EXPECT_EQ(second_calls, 5);
    const auto all = events.all();
    ASSERT_FALSE(all.empty());
    EXPECT_EQ(all.back().state, ConnectionState::stopped);
    EXPECT_EQ(all.back().reason.rfind("a sample callable threw: " + std::string(simulator.host()) +
                                          ": get configuration",
                                      0),
              0U)
        << all.back().reason;
    EXPECT_NO_THROW(session.stop()); // once only
    EXPECT_THROW((void)session.config(), Error);
}

} // namespace
