// Every typed call of Hub against the simulator, and every kind of failure it throws.
#include "support/hub_process.h"

#include <chrono>
#include <cstring>
#include <functional>
#include <future>
#include <gtest/gtest.h>
#include <limits>
#include <ostream>
#include <pelkqelta.hpp>
#include <string>
#include <vector>

using namespace pelkqelta;
using pelkqelta::test::HubProcess;

namespace {

// Runs the typed Hub calls over a real connection to a simulator process, first where they succeed
// and then where they must throw. The successful path writes settings, reads them back and
// compares some reads with the C calls on the same handle. The failing path is a table: each case
// starts a simulator with arguments that provoke one failure, makes the call and checks the kind,
// operation, host and text of the Error. Separate tests cover poll timeouts, opening, and hubs
// that were closed or moved from. This configuration is shared by the round trip and by the case
// that spoils its text field.
Config sample_config() {
    Config config{};
    config.f1 = 7;
    config.f2 = true;
    config.f3 = 1.25F;
    config.f4 = -2.5F;
    config.f5 = 1000.0F;
    std::strcpy(config.f6, "bench two");
    return config;
}

// All steps share one hub and one connection, so later reads see what earlier steps set: the last
// line expects the f1 of 7 written at the start. Calls without a check of their own still count,
// since an exception from any of them fails the test.
TEST(HubCalls, EverySettingRoundTripsAndEveryCommandIsAcknowledged) {
    HubProcess simulator;
    Hub hub(simulator.host());

    const Config config = sample_config();
    hub.set(config);
    const Config read = hub.config();
    EXPECT_EQ(read.f1, config.f1);
    EXPECT_EQ(read.f2, config.f2);
    EXPECT_EQ(read.f3, config.f3);
    EXPECT_EQ(read.f4, config.f4);
    EXPECT_EQ(read.f5, config.f5);
    EXPECT_STREQ(read.f6, config.f6);

    DspParameters dsp{};
    dsp.entries_count = 2;
    // The two entries differ in each field, so swapped or repeated entries show. 300 does not fit
    // in one byte: cut to 8 bits it would read back as 44.
    dsp.entries[0] = {1, 0.5F, 2.0F, 300};
    dsp.entries[1] = {2, -1.0F, 4.0F, 9};
    hub.set(dsp);
    const DspParameters dsp_read = hub.dsp_parameters();
    ASSERT_EQ(dsp_read.entries_count, 2);
    EXPECT_EQ(dsp_read.entries[1].f1, 2);
    EXPECT_EQ(dsp_read.entries[1].f2, -1.0F);
    EXPECT_EQ(dsp_read.entries[0].f4, 300U);

    FilterblockSettings blocks{};
    blocks.entries_count = 3;
    // Entries 0 and 1 stay zero but are counted, so this also checks that empty entries keep their
    // places; if they were dropped, this one would no longer be at index 2. 70000 needs more than
    // 16 bits and would come back as 4464 if shortened.
    blocks.entries[2] = {5, 6, 0.25F, 0.5F, 0.75F, 70000, 8};
    hub.set(blocks);
    const FilterblockSettings blocks_read = hub.filterblock_settings();
    ASSERT_EQ(blocks_read.entries_count, 3);
    EXPECT_EQ(blocks_read.entries[2].f2, 6);
    EXPECT_EQ(blocks_read.entries[2].f6, 70000U);

    // The device information is the same record the C call reads.
    DeviceInfo raw{};
    // The C call borrows the handle; hub still owns the connection and goes on using it
    // afterwards.
    ASSERT_TRUE(qelta_get_device_info(hub.handle(), &raw));
    const auto info = hub.device_info();
    EXPECT_EQ(std::memcmp(info.data(), raw.bytes, info.size()), 0);

    SensorInfo raw_sensors{};
    ASSERT_TRUE(qelta_get_sensor_info(hub.handle(), &raw_sensors));
    EXPECT_EQ(hub.sensor_info().entries_count, raw_sensors.entries_count);
    LossStats raw_loss{};
    ASSERT_TRUE(qelta_get_loss_stats(hub.handle(), &raw_loss));
    EXPECT_EQ(hub.loss_stats().f1, raw_loss.f1);

    ChannelSelection selection{};
    selection.entries_count = 1;
    selection.entries[0] = {9, true, 0};
    hub.select_channels(selection);
    // This has to be an ASSERT: the next line dereferences the optional, which is undefined when
    // it is empty.
    ASSERT_TRUE(hub.channel_selection().has_value());
    EXPECT_EQ(hub.channel_selection()->entries[0].f1, 9);

    SensorControl control{};
    control.f1 = 1;
    control.which_choice = 2;
    // The number set in which_choice goes with the member filled in below it, here 2 with f2.
    control.choice.f2 = -5;
    hub.sensor_control(control);

    hub.heartbeat();
    hub.poll(std::chrono::milliseconds(20)); // takes in the heartbeat's answer
    hub.start_streaming();
    EXPECT_TRUE(hub.streaming());
    hub.stop_streaming();
    EXPECT_FALSE(hub.streaming());
    hub.jump_to_bootloader();
    EXPECT_EQ(hub.config().f1, config.f1); // still answering afterwards
}

// Every timeout of 0 or less makes one pass, also those that do not fit the C call's int or the
// clock's own range. A poll that waits instead is ended by killing the simulator, so the test
// fails with the poll's error rather than hanging.
TEST(HubCalls, PollWithAnyNonPositiveTimeoutMakesOnePass) {
    using std::chrono::milliseconds;
    // The fourth value shows why a plain cast to int will not do: -3000000000 wrapped to 32 bits
    // becomes 1294967296, a wait of about 15 days. milliseconds::min() would overflow if converted
    // to a finer unit such as nanoseconds.
    for (const milliseconds timeout :
         {milliseconds(0), milliseconds(-1), milliseconds(std::numeric_limits<int>::min()),
          milliseconds(-3'000'000'000LL), milliseconds::min()}) {
        SCOPED_TRACE(timeout.count());
        // Each timeout gets a new simulator, as the watchdog may have killed the one before.
        HubProcess simulator;
        Hub hub(simulator.host());
        std::promise<void> polled;
        // The future from std::async blocks in its destructor until the task ends. It is declared
        // after simulator and polled, so it is destroyed first and the references the task holds
        // stay valid.
        auto watchdog = std::async(std::launch::async, [&, done = polled.get_future()] {
            if (done.wait_for(std::chrono::seconds(3)) != std::future_status::ready)
                simulator.kill();
        });
        const auto started = std::chrono::steady_clock::now();
        EXPECT_NO_THROW(hub.poll(timeout));
        // One second lies well below the watchdog's three, so a poll that returns only because the
        // simulator was killed fails here too.
        EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(1));
        // Releases the watchdog at once; without it each turn would last the full three seconds
        // and end with a kill.
        polled.set_value();
    }
}

// A failing call throws an Error whose what() is the hub's address, the operation's name, ": "
// and the library's
// text, which is still the process's error text when the exception is caught, unless the
// connection was found gone, when that text is the asking pass's.
struct FailureCase {
    // Becomes the last part of the test's name, so it must be unique in the table and hold only
    // letters, digits and underscores.
    const char* name;
    std::vector<std::string> simulator_arguments;
    // Compared exactly with the error's operation(), and also expected in the middle of what().
    const char* operation;
    Error::Kind kind;
    // May make several calls; the one that throws has to be the one named in operation.
    std::function<void(Hub&)> call;
};

// GoogleTest finds this overload through the argument's namespace and prints the case's name
// instead of the raw bytes of the struct.
void PrintTo(const FailureCase& c, std::ostream* out) {
    *out << c.name;
}

// The table's cases run under the suite name Calls/HubFailures, apart from the plain HubFailures
// tests further down.
class HubFailures : public ::testing::TestWithParam<FailureCase> {};

TEST_P(HubFailures, ThrowWithTheOperationAndTheLibraryText) {
    const FailureCase& c = GetParam();
    HubProcess simulator(c.simulator_arguments);
    Hub hub(simulator.host());
    try {
        c.call(hub);
        // Reached only if the call did not throw. FAIL records the failure and returns from the
        // test, so the handler below does not see it.
        FAIL() << "no exception";
    } catch (const Error& error) {
        EXPECT_EQ(error.kind(), c.kind);
        EXPECT_EQ(error.operation(), c.operation);
        // The error text belongs to the process and a later library call may replace it, so it is
        // compared before anything else is asked of the library.
        if (c.kind != Error::Kind::closed) {
            EXPECT_EQ(error.library_text(), qelta_getlasterror());
        }
        EXPECT_FALSE(error.library_text().empty());
        EXPECT_EQ(error.host(), simulator.host());
        EXPECT_EQ(std::string(error.what()),
                  std::string(simulator.host()) + ": " + c.operation + ": " + error.library_text());
        // Compares two truth values, so it checks both directions: a timeout must arrive as a
        // TimeoutError, and a refusal must not.
        EXPECT_EQ(dynamic_cast<const TimeoutError*>(&error) != nullptr,
                  c.kind == Error::Kind::timeout);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Calls, HubFailures,
    ::testing::Values(FailureCase{"Unanswered",
                                  {"--no-answer", "01"},
                                  "get configuration",
                                  Error::Kind::timeout,
                                  [](Hub& hub) { static_cast<void>(hub.config()); }},
                      FailureCase{"Refused",
                                  {"--refuse"},
                                  "set DSP parameters",
                                  Error::Kind::failure,
                                  [](Hub& hub) { hub.set(DspParameters{}); }},
                      FailureCase{"Unencodable",
                                  {},
                                  "set configuration",
                                  Error::Kind::failure,
                                  [](Hub& hub) {
                                      Config config = sample_config();
                                      // Fills the whole array, terminator included, while the
                                      // other fields keep valid values. The simulator gets no
                                      // special arguments, so the text field alone accounts for
                                      // the failure.
                                      std::memset(config.f6, 'x',
                                                  sizeof config.f6); // no terminator
                                      hub.set(config);
                                  }},
                      // The library says "(unspecific)" for the next three alike; the kind
                      // tells whether the connection is gone.
                      FailureCase{"ConnectionEnded",
                                  {"--close-after", "1"},
                                  "get loss statistics",
                                  Error::Kind::closed,
                                  [](Hub& hub) {
                                      // This call uses up the one answer the simulator gives
                                      // before it closes, so the next call meets the ended
                                      // connection. Were this one to fail instead, the operation
                                      // would read "get configuration" and the check would catch
                                      // it.
                                      static_cast<void>(hub.config());
                                      static_cast<void>(hub.loss_stats());
                                  }},
                      FailureCase{"ConnectionReset",
                                  {"--reset-after", "1"},
                                  "get DSP parameters",
                                  Error::Kind::closed,
                                  [](Hub& hub) {
                                      static_cast<void>(hub.config());
                                      static_cast<void>(hub.dsp_parameters());
                                  }},
                      FailureCase{"PollAfterTheHubEnded",
                                  {"--close-after", "1"},
                                  "poll",
                                  Error::Kind::closed,
                                  [](Hub& hub) {
                                      static_cast<void>(hub.config());
                                      // No request is sent for an answer here, so poll itself has
                                      // to notice the end of the connection, with 100 ms for it to
                                      // arrive.
                                      hub.poll(std::chrono::milliseconds(100));
                                  }},
                      FailureCase{"MalformedNotification",
                                  {"--malformed-note", "record-list"},
                                  "get configuration",
                                  Error::Kind::failure,
                                  [](Hub& hub) { static_cast<void>(hub.config()); }}),
    [](const ::testing::TestParamInfo<FailureCase>& param_info) { return param_info.param.name; });

TEST(HubFailures, TimeoutTextNamesTheCommand) {
    // Only command FE goes unanswered, which is why the configuration can still be read at the
    // end. The test takes about three seconds, the library's response timeout.
    HubProcess simulator({"--no-answer", "FE"});
    Hub hub(simulator.host());
    try {
        static_cast<void>(hub.loss_stats());
        FAIL() << "no exception";
    } catch (const TimeoutError& error) {
        EXPECT_EQ(std::string(error.what()),
                  std::string(simulator.host()) +
                      ": get loss statistics: timeout: no response to command FE within 3000 ms");
    }
    EXPECT_EQ(hub.config().f6[0] != '\0', true); // the hub stays usable after a timeout
}

// The two hosts fail at different stages: the first is a valid address that refuses the
// connection, the second a name that cannot be resolved.
TEST(HubFailures, OpeningThrowsOpenErrorNamingTheHost) {
    // Nothing listens on 127.77.0.1: test hubs take 127.77.1.1 and above.
    for (const char* host : {"127.77.0.1", "no..such.host"}) {
        try {
            Hub hub(host);
            FAIL() << host << ": no exception";
        } catch (const OpenError& error) {
            EXPECT_EQ(error.kind(), Error::Kind::open);
            EXPECT_EQ(error.operation(), std::string("open ") + host);
            EXPECT_EQ(error.host(), host);
            // The operation names the host; the text does not repeat it.
            EXPECT_EQ(std::string(error.what()), error.operation() + ": " + error.library_text());
            EXPECT_EQ(error.library_text(), qelta_getlasterror());
            EXPECT_FALSE(error.library_text().empty());
        }
    }
}

TEST(HubFailures, ClosedAndMovedFromHubsRefuseCallsWithoutTouchingTheLibrary) {
    HubProcess simulator;
    Hub hub(simulator.host());
    Hub moved = std::move(hub);
    EXPECT_FALSE(hub.connected()); // NOLINT(bugprone-use-after-move): that is the point
    try {
        static_cast<void>(hub.config());
        FAIL() << "no exception";
    } catch (const Error& error) {
        EXPECT_EQ(error.kind(), Error::Kind::closed);
        // The text has no host in front, unlike the closed hub's below, which still knows its
        // address.
        EXPECT_STREQ(error.what(), "get configuration: the hub has been moved from");
    }
    moved.close();
    try {
        moved.start_streaming();
        FAIL() << "no exception";
    } catch (const Error& error) {
        EXPECT_EQ(error.kind(), Error::Kind::closed);
        EXPECT_EQ(std::string(error.what()),
                  std::string(simulator.host()) + ": start streaming: not connected");
    }
    // Works without naming the host again, because close() ends the connection but keeps the
    // address. The text read next is the simulator's own, as this test sets no configuration.
    moved.reconnect();
    EXPECT_STREQ(moved.config().f6, "simulated hub");
}

} // namespace
