// Session calls among many hubs: bounded waits for a turn, calls that give up when the hub is
// lost, a session made before its hub is up, attempts that never end, and the hub named in
// every error and event.
#include "session_support.h"
#include "support/hub_process.h"

#include <atomic>
#include <chrono>
#include <functional>
#include <gtest/gtest.h>
#include <ostream>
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

const std::string kNetwork = "127.176";
using Clock = std::chrono::steady_clock;

std::chrono::milliseconds since(Clock::time_point start) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
}

// A call stuck behind another thread's call to a hub that does not answer (3 s) gives up at
// its limit, set for the session or for the one call; the ticket it gave up does not hold up
// the calls after it, and the hub stays usable.
struct LimitCase {
    const char* name;
    std::chrono::milliseconds session_limit;
    std::function<void(Session&)> call;
};

void PrintTo(const LimitCase& c, std::ostream* out) {
    *out << c.name;
}

class SessionTurnLimit : public ::testing::TestWithParam<LimitCase> {};

TEST_P(SessionTurnLimit, CallBehindAStuckCallGivesUpAtItsLimit) {
    HubProcess hub({"--no-answer", "01"}, kNetwork);
    ReconnectPolicy policy;
    policy.turn_wait = GetParam().session_limit;
    Session session(hub.host(), policy);
    std::thread stuck([&] { EXPECT_THROW((void)session.config(), TimeoutError); });
    std::this_thread::sleep_for(200ms); // the stuck call has the hub
    const auto start = Clock::now();
    try {
        GetParam().call(session);
        FAIL() << "no exception";
    } catch (const TimeoutError& error) {
        EXPECT_LT(since(start), 1500ms);
        EXPECT_EQ(error.host(), hub.host());
        EXPECT_NE(error.library_text().find("turn did not come within"), std::string::npos)
            << error.what();
    }
    stuck.join();
    EXPECT_NO_THROW((void)session.loss_stats());
    EXPECT_NO_THROW((void)session.within(1s).loss_stats());
    EXPECT_TRUE(session.connected());
}

INSTANTIATE_TEST_SUITE_P(
    Limits, SessionTurnLimit,
    ::testing::Values(
        LimitCase{"OfTheSession", 100ms, [](Session& s) { (void)s.loss_stats(); }},
        LimitCase{"OfOneCall", 0ms, [](Session& s) { (void)s.within(100ms).loss_stats(); }},
        LimitCase{"OfOneWithHub", 0ms, [](Session& s) { s.within(100ms).with_hub([](Hub&) {}); }},
        LimitCase{"OfOneCallOverTheSessions", 10s,
                  [](Session& s) { (void)s.within(100ms).loss_stats(); }}),
    [](const ::testing::TestParamInfo<LimitCase>& param_info) { return param_info.param.name; });

// A limit too long to add to the clock (a careless "forever") waits for the turn like no limit:
// the calls queued behind a stuck one get their turn once it is over instead of timing out at
// once.
TEST(SessionTurn, HugeLimitsWaitForTheTurn) {
    HubProcess hub({"--no-answer", "01"}, "127.183");
    Session session(hub.host());
    std::thread stuck([&] { EXPECT_THROW((void)session.config(), TimeoutError); });
    std::this_thread::sleep_for(200ms); // the stuck call has the hub
    const std::chrono::milliseconds limits[] = {std::chrono::milliseconds::max(),
                                                std::chrono::hours(24 * 365 * 1000)};
    std::vector<std::thread> callers;
    for (const std::chrono::milliseconds limit : limits) {
        callers.emplace_back([&session, limit] {
            EXPECT_NO_THROW((void)session.within(limit).loss_stats()) << limit.count() << " ms";
        });
    }
    for (std::thread& caller : callers)
        caller.join();
    stuck.join();
}

// A call that waits for its turn when the session finds its hub gone fails at once, instead of
// waiting for the turn that the session's thread holds while it reports the loss.
TEST(SessionTurn, WaitingCallFailsAtOnceWhenTheHubIsLost) {
    HubProcess hub({}, kNetwork);
    ReconnectPolicy policy;
    policy.first_delay = 20ms;
    std::atomic<bool> lost{false};
    Session session(hub.host(), policy, [&](const ConnectionEvent& event) {
        if (event.state != ConnectionState::lost) return;
        lost = true;
        std::this_thread::sleep_for(1500ms); // in the session's turn
    });
    std::thread holder([&] { session.with_hub([](Hub&) { std::this_thread::sleep_for(300ms); }); });
    std::this_thread::sleep_for(100ms); // the holder has the turn, the thread waits behind it
    hub.kill();
    const auto start = Clock::now();
    try {
        (void)session.config();
        FAIL() << "no exception";
    } catch (const Error& error) {
        EXPECT_EQ(error.kind(), Error::Kind::closed) << error.what();
        EXPECT_EQ(error.host(), hub.host());
    }
    EXPECT_LT(since(start), 1000ms);
    holder.join();
    EXPECT_TRUE(wait_until([&] { return lost.load(); }));
}

// Made before its hub is up, with attempts that never end: the constructor returns, the session
// reports reconnecting past the ordinary limit of attempts, refuses calls naming the hub,
// keeps the callable, and connects, streams and numbers the connection 1 once the hub starts.
TEST(SessionWaitForHub, StartsBeforeItsHubAndTakesItUpWhenItComes) {
    const std::string address = "127.176.0.7"; // x.y.0.z: no test hub takes it
    EventLog events;
    ReconnectPolicy policy;
    policy.wait_for_hub = true;
    policy.max_attempts = ReconnectPolicy::kForever;
    policy.first_delay = 1ms;
    policy.max_delay = 5ms;
    std::atomic<uint64_t> samples{0};
    Session session(address, policy, events.callback());
    session.on_samples(StreamId(0, 0), [&](const SampleBlock& block) { samples += block.count(); });
    EXPECT_FALSE(session.connected());
    EXPECT_TRUE(session.running());
    try {
        (void)session.config();
        FAIL() << "no exception";
    } catch (const Error& error) {
        EXPECT_EQ(error.kind(), Error::Kind::closed);
        EXPECT_EQ(error.host(), address);
        EXPECT_EQ(std::string(error.what()), address + ": get configuration: not connected");
    }
    ASSERT_TRUE(wait_until([&] {
        const auto all = events.all();
        return !all.empty() && all.back().attempt > 2 * ReconnectPolicy{}.max_attempts;
    }));
    EXPECT_TRUE(session.running());

    HubProcess hub(address, {"-s", "0:0"});
    ASSERT_TRUE(wait_until([&] { return session.connected(); }));
    session.start_streaming();
    EXPECT_TRUE(wait_until([&] { return samples > 100; }));
    session.stop();

    const auto all = events.all();
    ASSERT_GE(all.size(), 3U);
    EXPECT_EQ(all.front().state, ConnectionState::reconnecting);
    EXPECT_NE(all.front().reason.find("open " + address), std::string::npos) << all.front().reason;
    const ConnectionEvent& in = all[all.size() - 2];
    EXPECT_EQ(in.state, ConnectionState::connected);
    EXPECT_EQ(in.connection, 1U);
    EXPECT_EQ(in.attempt, all[all.size() - 3].attempt);
    EXPECT_EQ(all.back().state, ConnectionState::stopped);
    for (const ConnectionEvent& event : all)
        EXPECT_EQ(event.host, address);
}

TEST(SessionWaitForHub, StopsAtOnceWhileWaitingAndNeedsReconnect) {
    ReconnectPolicy policy;
    policy.wait_for_hub = true;
    policy.first_delay = 10s;
    policy.max_delay = 10s;
    EventLog events;
    Session session("127.176.0.8", policy, events.callback());
    ASSERT_TRUE(wait_until([&] { return events.saw(ConnectionState::reconnecting); }));
    const auto start = Clock::now();
    session.stop();
    EXPECT_LT(since(start), 1000ms);
    EXPECT_EQ(events.states(), "reconnecting:1 stopped");

    policy.enabled = false;
    EXPECT_THROW(Session("127.176.0.8", policy), std::invalid_argument);
    policy.wait_for_hub = false;
    EXPECT_THROW(Session("127.176.0.8", policy), OpenError);
}

// A lost connection's events and the errors of calls meanwhile name the hub, so that a program
// with many hubs can tell whose they are.
TEST(SessionHost, LossEventsAndErrorsNameTheHubOnce) {
    HubProcess hub({}, kNetwork);
    const std::string host = hub.host();
    EventLog events;
    ReconnectPolicy policy;
    policy.enabled = false;
    Session session(host, policy, events.callback());
    EXPECT_EQ(session.host(), host);
    hub.kill();
    ASSERT_TRUE(wait_until([&] { return !session.running(); }));
    try {
        (void)session.loss_stats();
        FAIL() << "no exception";
    } catch (const Error& error) {
        EXPECT_EQ(error.host(), host);
        EXPECT_EQ(std::string(error.what()), host + ": get loss statistics: not connected");
    }
    EXPECT_EQ(events.states(), "connected lost stopped");
    for (const ConnectionEvent& event : events.all()) {
        EXPECT_EQ(event.host, host);
        if (event.state == ConnectionState::connected) continue;
        // The reason holds the failure's text, which names the hub once.
        const size_t first = event.reason.find(host);
        ASSERT_NE(first, std::string::npos) << event.reason;
        EXPECT_EQ(event.reason.find(host, first + 1), std::string::npos) << event.reason;
    }
}

} // namespace
