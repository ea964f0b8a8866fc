// Session reconnect: the simulator is killed mid-stream and started again on the same address.
#include "session_support.h"
#include "support/hub_process.h"

#include <atomic>
#include <gtest/gtest.h>
#include <pelkqelta.hpp>
#include <string>

using namespace pelkqelta;
using namespace std::chrono_literals;
using pelkqelta::test::HubProcess;
using pelkqelta::test::cpp::EventLog;
using pelkqelta::test::cpp::wait_until;

namespace {

// Without a selection the simulator streams 0:0 and 1:0; the session selects 2:1 instead, so
// samples of 2:1 after the restart show that the selection was sent again and streaming
// restarted, and none of 0:0 that nothing else was.
TEST(SessionReconnect, ReportsTheLossReconnectsAndRestoresCallablesSelectionAndStreaming) {
    HubProcess simulator({"-r", "2000", "-p", "20"});
    EventLog events;
    ReconnectPolicy policy;
    policy.first_delay = 20ms;
    policy.max_delay = 100ms;
    policy.max_attempts = 100;
    // Declared before the session, whose thread uses them until it ends.
    std::atomic<uint64_t> selected{0};
    std::atomic<uint64_t> unselected{0};
    // The state callback may call the session: here it reads the configuration once reconnected.
    std::string name_after_reconnect;
    auto log = events.callback();
    Session session(simulator.host(), policy, [&](const ConnectionEvent& event) {
        log(event);
        if (event.state == ConnectionState::reconnected) name_after_reconnect = session.config().f6;
    });
    session.on_samples(StreamId(2, 1),
                       [&](const SampleBlock& block) { selected += block.count(); });
    session.on_samples(StreamId(0, 0),
                       [&](const SampleBlock& block) { unselected += block.count(); });
    ChannelSelection selection{};
    selection.entries_count = 1;
    selection.entries[0] = {static_cast<uint8_t>(StreamId(2, 1).slot()), true, 0};
    session.select_channels(selection);
    session.start_streaming();
    ASSERT_TRUE(wait_until([&] { return selected > 100; }));

    simulator.kill();
    ASSERT_TRUE(wait_until([&] { return events.saw(ConnectionState::lost); }));
    EXPECT_THROW((void)session.config(), Error); // no connection now; nothing waits for one
    ASSERT_TRUE(wait_until([&] { return events.all().size() >= 4; })); // a failed attempt
    simulator.restart();
    ASSERT_TRUE(wait_until([&] { return events.saw(ConnectionState::reconnected); }))
        << events.states();
    const uint64_t before = selected;
    EXPECT_TRUE(wait_until([&] { return selected > before + 100; }));
    EXPECT_EQ(unselected, 0U);
    EXPECT_TRUE(session.running());
    EXPECT_EQ(session.with_hub([&](Hub&) { return name_after_reconnect; }), "simulated hub");
    EXPECT_EQ(session.config().f6[0] != '\0', true);

    const auto all = events.all();
    ASSERT_GE(all.size(), 4U) << events.states();
    EXPECT_EQ(all[0].state, ConnectionState::connected);
    EXPECT_EQ(all[1].state, ConnectionState::lost);
    EXPECT_FALSE(all[1].reason.empty());
    for (size_t i = 2; i + 1 < all.size(); ++i) {
        EXPECT_EQ(all[i].state, ConnectionState::reconnecting) << events.states();
        EXPECT_EQ(all[i].attempt, static_cast<int>(i - 1)) << events.states();
    }
    EXPECT_EQ(all.back().state, ConnectionState::reconnected);
    EXPECT_EQ(all.back().attempt, all[all.size() - 2].attempt);
    // The attempts before the restart failed, and the next one says why.
    EXPECT_NE(all[3].reason.find(std::string("open ") + simulator.host()), std::string::npos)
        << all[3].reason;
}

TEST(SessionReconnect, TurnedOffReportsTheLossAndStops) {
    HubProcess simulator({"-s", "0:0", "-r", "2000", "-p", "20"});
    EventLog events;
    ReconnectPolicy policy;
    policy.enabled = false;
    std::atomic<int> packets{0};
    Session session(simulator.host(), policy, events.callback());
    session.on_samples(StreamId(0, 0), [&](const SampleBlock&) { ++packets; });
    session.start_streaming();
    ASSERT_TRUE(wait_until([&] { return packets > 5; }));
    simulator.kill();
    ASSERT_TRUE(wait_until([&] { return !session.running(); }));
    EXPECT_EQ(events.states(), "connected lost stopped");
    try {
        (void)session.config();
        FAIL() << "no exception";
    } catch (const Error& error) {
        EXPECT_EQ(error.kind(), Error::Kind::closed);
    }
    EXPECT_NO_THROW(session.stop());
}

TEST(SessionReconnect, GivesUpAfterTheLastAttempt) {
    HubProcess simulator;
    EventLog events;
    ReconnectPolicy policy;
    policy.first_delay = 5ms;
    policy.max_delay = 10ms;
    policy.max_attempts = 3;
    Session session(simulator.host(), policy, events.callback());
    simulator.kill();
    ASSERT_TRUE(wait_until([&] { return !session.running(); }));
    EXPECT_EQ(events.states(),
              "connected lost reconnecting:1 reconnecting:2 reconnecting:3 stopped");
    EXPECT_NE(events.all().back().reason.find("gave up after 3 attempts"), std::string::npos)
        << events.all().back().reason;
}

} // namespace
