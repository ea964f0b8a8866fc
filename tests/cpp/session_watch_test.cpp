// Session over time: the watchdog notices a hub that stops answering, events and callables tell
// the connections apart, and many threads calling through reconnects and a stop stay safe.
#include "session_support.h"
#include "support/hub_process.h"

#include <atomic>
#include <chrono>
#include <gtest/gtest.h>
#include <map>
#include <pelkqelta.hpp>
#include <string>
#include <thread>
#include <vector>

using namespace pelkqelta;
using namespace std::chrono_literals;
using pelkqelta::test::HubProcess;
using pelkqelta::test::cpp::EventLog;
using pelkqelta::test::cpp::wait_until;

namespace {

const std::string kNetwork = "127.132";

// A hub that keeps its connection open but answers nothing the watchdog asks (loss statistics,
// code FE): lost with cause no_answer and a reason that says so, then the reconnect path.
// Without the watchdog the same hub goes unnoticed.
TEST(SessionWatch, WatchdogReportsAHubThatStopsAnswering) {
    for (const bool watching : {true, false}) {
        HubProcess hub({"--no-answer", "FE"}, kNetwork);
        EventLog events;
        ReconnectPolicy policy;
        policy.first_delay = 20ms;
        policy.max_delay = 20ms;
        policy.max_attempts = 1;
        if (watching) {
            policy.heartbeat_interval = 100ms;
            policy.heartbeat_timeout = 100ms;
        }
        Session session(hub.host(), policy, events.callback());
        const bool lost = wait_until([&] { return events.saw(ConnectionState::lost); }, 4500ms);
        EXPECT_EQ(lost, watching) << events.states();
        if (!watching) continue;
        const auto all = events.all();
        ASSERT_GE(all.size(), 3U) << events.states();
        EXPECT_EQ(all[1].cause, LossCause::no_answer);
        EXPECT_NE(all[1].reason.find("did not answer the watchdog"), std::string::npos)
            << all[1].reason;
        EXPECT_EQ(all[2].state, ConnectionState::reconnecting);
    }
}

// Events carry the ordinal of their connection, and a callable reading connection() sees where
// one connection's samples end and the next one's begin: each connection's sample counter
// starts again.
TEST(SessionWatch, EventsAndCallablesNameTheirConnection) {
    HubProcess hub({"-s", "0:0", "-r", "2000", "-p", "20"}, kNetwork);
    EventLog events;
    ReconnectPolicy policy;
    policy.first_delay = 20ms;
    policy.max_delay = 50ms;
    policy.max_attempts = 200;
    std::mutex mutex;
    std::map<uint64_t, uint64_t> samples_by_connection; // before the session, which uses it
    Session session(hub.host(), policy, events.callback());
    session.on_samples(StreamId(0, 0), [&](const SampleBlock& block) {
        std::lock_guard<std::mutex> lock(mutex);
        samples_by_connection[session.connection()] += block.count();
    });
    session.start_streaming();
    auto samples_of = [&](uint64_t connection) {
        std::lock_guard<std::mutex> lock(mutex);
        return samples_by_connection[connection];
    };
    ASSERT_TRUE(wait_until([&] { return samples_of(1) > 100; }));
    hub.restart();
    ASSERT_TRUE(wait_until([&] { return samples_of(2) > 100; })) << events.states();
    session.stop();
    EXPECT_EQ(session.connection(), 2U);

    std::vector<std::pair<ConnectionState, uint64_t>> named;
    for (const auto& event : events.all()) {
        if (event.state != ConnectionState::reconnecting)
            named.emplace_back(event.state, event.connection);
    }
    const std::vector<std::pair<ConnectionState, uint64_t>> expected = {
        {ConnectionState::connected, 1},
        {ConnectionState::lost, 1},
        {ConnectionState::reconnected, 2},
        {ConnectionState::stopped, 0}};
    EXPECT_EQ(named, expected) << events.states();
    EXPECT_EQ(events.all()[1].cause, LossCause::closed_by_hub);
    std::lock_guard<std::mutex> lock(mutex);
    EXPECT_EQ(samples_by_connection.size(), 2U);
}

// Four threads call, register and read through two restarts of the hub, then one of them stops
// the session while the others go on: every call either succeeds or throws an Error, and once
// stop() has returned nothing more is reported. Run under the thread sanitizer too.
TEST(SessionWatch, ManyThreadsThroughReconnectsAndAStop) {
    HubProcess hub({"-s", "0:0", "-s", "1:0", "-r", "4000", "-p", "10"}, kNetwork);
    EventLog events;
    ReconnectPolicy policy;
    policy.first_delay = 10ms;
    policy.max_delay = 40ms;
    policy.max_attempts = 500;
    std::atomic<uint64_t> samples{0};
    Session session(hub.host(), policy, events.callback());
    session.on_samples(StreamId(0, 0), [&](const SampleBlock& block) { samples += block.count(); });
    session.start_streaming();

    std::atomic<bool> done{false};
    std::atomic<int> unexpected{0};
    std::atomic<int> succeeded{0};
    auto caller = [&](int which) {
        for (int n = 0; !done; ++n) {
            try {
                switch ((n + which) % 4) {
                case 0:
                    (void)session.config();
                    break;
                case 1:
                    (void)session.loss_stats();
                    break;
                case 2:
                    session.on_samples(StreamId(1, 0),
                                       [&](const SampleBlock& block) { samples += block.count(); });
                    break;
                default:
                    (void)session.with_hub([](Hub& inside) { return inside.streaming(); });
                    break;
                }
                ++succeeded;
            } catch (const Error&) {
            } catch (...) {
                ++unexpected;
            }
        }
    };
    std::vector<std::thread> callers;
    for (int i = 0; i < 4; ++i)
        callers.emplace_back(caller, i);
    for (int restart = 0; restart < 2; ++restart) {
        const uint64_t before = samples;
        ASSERT_TRUE(wait_until([&] { return samples > before + 500; })) << events.states();
        hub.restart();
    }
    ASSERT_TRUE(wait_until([&] {
        const auto all = events.all();
        int reconnected = 0;
        for (const auto& event : all)
            reconnected += event.state == ConnectionState::reconnected;
        return reconnected == 2;
    })) << events.states();
    session.stop();
    const size_t at_stop = events.all().size();
    std::this_thread::sleep_for(100ms);
    done = true;
    for (auto& thread : callers)
        thread.join();
    EXPECT_EQ(unexpected, 0);
    EXPECT_GT(succeeded, 100);
    EXPECT_EQ(events.all().size(), at_stop);
    EXPECT_EQ(events.all().back().state, ConnectionState::stopped);
}

} // namespace
