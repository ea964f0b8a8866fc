// Session in the situations that used to hang it, stall its callers or end the process: two
// sessions calling each other from callables, a reconnect against a hub that answers slowly or
// not at all, a Session destroyed from its own thread, the Hub moved out, careless policies, a
// hub that drops every connection, and many threads waiting for their turn.
#include "session_support.h"
#include "support/hub_process.h"

#include <atomic>
#include <chrono>
#include <gtest/gtest.h>
#include <memory>
#include <mutex>
#include <pelkqelta.hpp>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

using namespace pelkqelta;
using namespace std::chrono_literals;
using pelkqelta::test::HubProcess;
using pelkqelta::test::cpp::EventLog;
using pelkqelta::test::cpp::wait_until;

namespace {

using Clock = std::chrono::steady_clock;
const std::string kNetwork = "127.131";

std::chrono::milliseconds since(Clock::time_point began) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - began);
}

ReconnectPolicy quick_policy() {
    ReconnectPolicy policy;
    policy.first_delay = 20ms;
    policy.max_delay = 100ms;
    policy.max_attempts = 1000;
    return policy;
}

// A's callable calls B and B's calls A: each session's thread would wait for the other's turn
// forever. Such a call fails at once with kind misuse, and both sessions end normally.
TEST(SessionFaults, SessionsCallingEachOtherFromCallablesAreRefusedInsteadOfDeadlocking) {
    HubProcess hub_a({"-s", "0:0", "-r", "2000", "-p", "10"}, kNetwork);
    HubProcess hub_b({"-s", "0:0", "-r", "2000", "-p", "10"}, kNetwork);
    std::atomic<int> refused{0};
    std::atomic<int> other{0};
    auto call_into = [&](Session& target) {
        try {
            (void)target.loss_stats();
            ++other;
        } catch (const Error& error) {
            if (error.kind() == Error::Kind::misuse) ++refused;
        }
    };
    auto a = std::make_unique<Session>(hub_a.host());
    auto b = std::make_unique<Session>(hub_b.host());
    a->on_samples(StreamId(0, 0), [&](const SampleBlock&) { call_into(*b); });
    b->on_samples(StreamId(0, 0), [&](const SampleBlock&) { call_into(*a); });
    a->start_streaming();
    b->start_streaming();
    EXPECT_TRUE(wait_until([&] { return refused > 50; }));
    // with_hub holds a turn too: a call on the other session from there is refused alike.
    EXPECT_THROW(a->with_hub([&](Hub&) { return b->config(); }), Error);
    a->stop();
    b->stop();
    EXPECT_EQ(other, 0);
    EXPECT_TRUE(a->running() == false && b->running() == false);
}

// After a loss the session reconnects to a hub that takes `--delay` for every answer (or never
// answers the re-sent selection): calls made meanwhile fail at once with kind closed instead of
// waiting for the reconnect, and stop() returns at once, after which nothing is reported.
class SessionReconnectingTo : public ::testing::TestWithParam<std::vector<std::string>> {};

TEST_P(SessionReconnectingTo, CallsFailAtOnceAndStopReturnsAtOnce) {
    HubProcess first({"-r", "1000", "-p", "20"}, kNetwork);
    const std::string address = first.host();
    EventLog events;
    Session session(address, quick_policy(), events.callback());
    ChannelSelection selection{};
    selection.entries_count = 1;
    selection.entries[0] = {static_cast<uint8_t>(StreamId(2, 1).slot()), true, 0};
    session.select_channels(selection);
    session.start_streaming();

    first.kill();
    ASSERT_TRUE(wait_until([&] { return events.saw(ConnectionState::lost); }));
    HubProcess slow(address, GetParam());
    // Attempts come at most 100 ms apart: the next one has opened the connection and waits
    // for the answer to the selection it sent.
    std::this_thread::sleep_for(600ms);
    for (int i = 0; i < 5; ++i) {
        const auto began = Clock::now();
        try {
            (void)session.loss_stats();
            ADD_FAILURE() << "a call while reconnecting succeeded";
        } catch (const Error& error) {
            EXPECT_EQ(error.kind(), Error::Kind::closed) << error.what();
        }
        EXPECT_LT(since(began), 1000ms) << "the call waited for the reconnect";
    }
    const auto began = Clock::now();
    session.stop();
    EXPECT_LT(since(began), 1000ms) << "stop() waited for the reconnect";
    const std::string at_stop = events.states();
    EXPECT_EQ(events.all().back().state, ConnectionState::stopped) << at_stop;
    std::this_thread::sleep_for(3500ms); // past the attempt's response timeout
    EXPECT_EQ(events.states(), at_stop);
}

INSTANTIATE_TEST_SUITE_P(SlowOrSilentHub, SessionReconnectingTo,
                         ::testing::Values(std::vector<std::string>{"--delay", "2500"},
                                           std::vector<std::string>{"--no-answer", "06"}));

// The natural "drop finished sessions" pattern: the state callback destroys its own Session.
// It used to end the process (a thread joining itself); now the thread finishes on its own and
// reports nothing more.
TEST(SessionFaults, DestroyedFromItsOwnStateCallbackEndsWithoutAnotherEvent) {
    for (const ConnectionState destroy_on : {ConnectionState::lost, ConnectionState::stopped}) {
        HubProcess hub({"-r", "1000"}, kNetwork);
        ReconnectPolicy policy;
        policy.enabled = false;
        std::mutex mutex;
        std::vector<ConnectionState> seen;
        std::atomic<bool> destroyed{false};
        std::unique_ptr<Session> session;
        std::unique_lock<std::mutex> constructing(mutex); // the callback reads `session`
        session = std::make_unique<Session>(hub.host(), policy, [&](const ConnectionEvent& e) {
            std::lock_guard<std::mutex> lock(mutex);
            seen.push_back(e.state);
            if (e.state == destroy_on) {
                session.reset();
                destroyed = true;
            }
        });
        constructing.unlock();
        hub.kill();
        ASSERT_TRUE(wait_until([&] { return destroyed.load(); }));
        std::this_thread::sleep_for(200ms);
        std::lock_guard<std::mutex> lock(mutex);
        EXPECT_EQ(seen.back(), destroy_on);
        EXPECT_EQ(seen.size(), destroy_on == ConnectionState::lost ? 2U : 3U);
    }
}

// A sample callable destroying its Session: no further callable runs once it returns.
TEST(SessionFaults, DestroyedFromItsOwnCallableRunsNoFurtherCallable) {
    HubProcess hub({"-s", "0:0", "-s", "1:0", "-r", "4000", "-p", "5"}, kNetwork);
    std::atomic<int> calls_after{0};
    std::atomic<bool> destroyed{false};
    auto session = std::make_unique<Session>(hub.host());
    auto callable = [&](const SampleBlock&) {
        if (destroyed) {
            ++calls_after;
            return;
        }
        session.reset();
        destroyed = true;
    };
    // Streaming first: no call of this thread is in progress once the callables can run.
    session->start_streaming();
    // Both in one turn: once a callable can run, this thread no longer touches the session.
    session->with_hub([&](Hub& inside) {
        inside.on_samples(StreamId(0, 0), callable);
        inside.on_samples(StreamId(1, 0), callable);
    });
    ASSERT_TRUE(wait_until([&] { return destroyed.load(); }));
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(calls_after, 0);
}

// Moving the Hub out of with_hub is refused with kind misuse; the session, which has no hub
// any more, stops and says why, instead of ending the process.
TEST(SessionFaults, MovingTheHubOutOfWithHubIsRefusedAndStopsTheSession) {
    HubProcess hub({}, kNetwork);
    EventLog events;
    Session session(hub.host(), {}, events.callback());
    try {
        session.with_hub([](Hub& inside) { Hub taken = std::move(inside); });
        FAIL() << "no exception";
    } catch (const Error& error) {
        EXPECT_EQ(error.kind(), Error::Kind::misuse);
    }
    ASSERT_TRUE(wait_until([&] { return !session.running(); }));
    EXPECT_THROW((void)session.config(), Error);
    session.stop();
    EXPECT_EQ(events.states(), "connected stopped");
    EXPECT_NE(events.all().back().reason.find("moved out"), std::string::npos);
}

// Careless values are refused by the constructor with a message naming the value.
TEST(SessionFaults, PolicyOutOfRangeIsRefusedAtConstruction) {
    HubProcess hub({}, kNetwork);
    struct Case {
        const char* name;
        void (*spoil)(ReconnectPolicy&);
    };
    const Case cases[] = {
        {"first_delay",
         [](ReconnectPolicy& p) { p.first_delay = std::chrono::milliseconds::max(); }},
        {"first_delay", [](ReconnectPolicy& p) { p.first_delay = -1ms; }},
        {"max_delay", [](ReconnectPolicy& p) { p.max_delay = -5ms; }},
        {"max_attempts", [](ReconnectPolicy& p) { p.max_attempts = 0; }},
        {"first_delay (3000 ms) is above max_delay",
         [](ReconnectPolicy& p) { p.first_delay = 3s; }},
        {"stable_after", [](ReconnectPolicy& p) { p.stable_after = -1ms; }},
        {"heartbeat_interval", [](ReconnectPolicy& p) { p.heartbeat_interval = 48h; }},
        {"heartbeat_timeout", [](ReconnectPolicy& p) { p.heartbeat_timeout = -1ms; }},
    };
    for (const Case& c : cases) {
        ReconnectPolicy policy;
        c.spoil(policy);
        try {
            Session session(hub.host(), policy);
            ADD_FAILURE() << c.name << ": accepted";
        } catch (const std::invalid_argument& error) {
            EXPECT_NE(std::string(error.what()).find(c.name), std::string::npos) << error.what();
        }
    }
}

// A hub that drops every connection a moment after accepting it: short connections count as
// failed attempts, so the attempts go on counting (with growing delays) and end after
// max_attempts, instead of starting from 1 forever. Once a connection counts as stable, the
// next loss starts from attempt 1 again.
TEST(SessionFaults, ShortLivedConnectionsKeepCountingAttempts) {
    struct Case {
        std::chrono::milliseconds stable_after;
        bool gives_up;
    };
    for (const Case c : {Case{10s, true}, Case{0ms, false}}) {
        HubProcess hub({"-r", "1000", "-p", "10", "--close-after", "4"}, kNetwork);
        EventLog events;
        ReconnectPolicy policy;
        policy.first_delay = 10ms;
        policy.max_delay = 80ms;
        policy.max_attempts = 4;
        policy.stable_after = c.stable_after;
        Session session(hub.host(), policy, events.callback());
        session.start_streaming();
        const bool ended = wait_until([&] { return !session.running(); }, 3s);
        EXPECT_EQ(ended, c.gives_up) << events.states();
        int highest = 0;
        int reconnects = 0;
        for (const auto& event : events.all()) {
            highest = std::max(highest, event.attempt);
            if (event.state == ConnectionState::reconnected) ++reconnects;
        }
        EXPECT_GE(reconnects, 2) << events.states();
        if (c.gives_up) {
            EXPECT_EQ(highest, 4) << events.states();
            EXPECT_NE(events.all().back().reason.find("gave up after 4 attempts"),
                      std::string::npos);
        } else {
            EXPECT_EQ(highest, 1) << events.states();
        }
    }
}

// Eight threads ask for a turn one after another while one holds it: they are served in the
// order they asked.
TEST(SessionFaults, WaitingCallersAreServedInTheOrderTheyAsked) {
    HubProcess hub({}, kNetwork);
    Session session(hub.host());
    std::mutex mutex;
    std::vector<int> order;
    std::atomic<bool> release{false};
    std::thread holder([&] {
        session.with_hub([&](Hub&) {
            while (!release)
                std::this_thread::sleep_for(1ms);
        });
    });
    std::this_thread::sleep_for(50ms);
    std::vector<std::thread> waiters;
    for (int i = 0; i < 8; ++i) {
        waiters.emplace_back([&, i] {
            session.with_hub([&](Hub&) {
                std::lock_guard<std::mutex> lock(mutex);
                order.push_back(i);
            });
        });
        std::this_thread::sleep_for(30ms); // each asks well after the one before
    }
    release = true;
    holder.join();
    for (auto& waiter : waiters)
        waiter.join();
    EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4, 5, 6, 7}));
}

} // namespace
