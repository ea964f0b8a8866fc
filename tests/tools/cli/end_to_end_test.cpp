// qelta and the minimal C program driven against qelta-hub, each a separate process. Every test
// runs its own hub on its own loopback address.
#include "message_json.h"
#include "pelkqelta.h"
#include "qelta_runs.h"
#include "settings_json.h"
#include "support/hub_process.h"

#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <gtest/gtest.h>
#include <sstream>
#include <string>
#include <vector>

using namespace pelkqelta::test;
using namespace pelkqelta::protocol;

namespace {

// Hubs all listen on port 3000, so the address alone keeps them apart when tests run side by side.
// A new test needs an n that is not in use: 1 to 14 are taken, 7 by a test that needs no hub
// there. The heartbeat test writes its addresses out in full instead.
std::string address(int n) {
    return "127.88.6." + std::to_string(n);
}

} // namespace

TEST(QeltaEndToEnd, DeviceInfoPrintsTheRecordAsHex) {
    HubProcess hub(address(1), {});
    const Outcome outcome = qelta(hub.host(), {"device-info"});
    ASSERT_EQ(0, outcome.status) << describe(outcome);
    // The record is 92 bytes at two hex digits each, which makes 184 characters, plus the closing
    // newline. This has to be an assertion that ends the test, because back() below needs a
    // non-empty string.
    ASSERT_EQ(185u, outcome.out.size()) << outcome.out;
    // The first character that is not a lower-case hex digit sits at index 184, so the 184 before
    // it are all digits.
    EXPECT_EQ(184u, outcome.out.find_first_not_of("0123456789abcdef")) << outcome.out;
    EXPECT_EQ('\n', outcome.out.back());
    EXPECT_EQ("", outcome.err);
}

// A set writes what a later get (another connection) reads, for every message that has a get.
TEST(QeltaEndToEnd, SetThenGetRoundTripsEveryReadableMessage) {
    HubProcess hub(address(2), {});
    struct Case {
        const char* command;
        const char* input;
    };
    // Each input gives all members of its message, because a member left out of a set reads back
    // as zero and the comparison would then differ. The empty dsp list has to come after the dsp
    // case with two entries: it shows that a set replaces the stored list, since two entries would
    // still be read if it did not.
    const Case cases[] = {
        {"config", R"({"f1":7,"f2":true,"f3":0.5,"f4":-2.25,"f5":1e-3,"f6":"from the tool"})"},
        {"dsp", R"({"entries":[{"f1":1,"f2":0.1,"f3":0.2,"f4":3},{"f1":255,"f2":0,"f3":-1,)"
                R"("f4":4294967295}]})"},
        {"filterblocks", R"({"entries":[{"f1":1,"f2":2,"f3":3.5,"f4":4,"f5":5,"f6":6,"f7":7},)"
                         R"({"f1":0,"f2":0,"f3":0,"f4":0,"f5":0,"f6":0,"f7":0}]})"},
        {"dsp", R"({"entries":[]})"},
    };
    // The hub outlives the qelta processes, so what the get prints can only have come from the
    // hub's own state. Both sides are compared as parsed JSON, which leaves spacing and number
    // spelling such as 1e-3 out of it.
    for (const Case& c : cases) {
        const Outcome set = qelta(hub.host(), {c.command, "set"}, c.input);
        ASSERT_EQ(0, set.status) << c.command << ": " << describe(set);
        const Outcome get = qelta(hub.host(), {c.command, "get"});
        ASSERT_EQ(0, get.status) << c.command << ": " << describe(get);
        EXPECT_EQ(parse_json_text(c.input), parse_json_text(get.out)) << c.command;
    }

    // And the file form of the README: get > file, edit, set < file, get.
    const std::string path = temp_path("config.json");
    // The dsp and filterblocks cases do not touch the configuration, so this reads what the first
    // case set, with f6 still "from the tool".
    const Outcome before = qelta(hub.host(), {"config", "get"});
    Json config = parse_json_text(before.out);
    config["f6"] = "edited";
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before qelta opens it below. A named stream would have to be closed first, or qelta
    // could read an empty or partial file.
    std::ofstream(path) << config.dump(2);
    ASSERT_EQ(0, qelta(hub.host(), {"config", "set", "--input", path}).status);
    // The whole object is compared, so the members that were not edited must survive the trip
    // through the file as well.
    EXPECT_EQ(config, parse_json_text(qelta(hub.host(), {"config", "get"}).out));
}

TEST(QeltaEndToEnd, EveryOtherCommandSucceedsAndPrintsReadableOutput) {
    HubProcess hub(address(3), {});
    const Outcome info = qelta(hub.host(), {"sensor-info"});
    ASSERT_EQ(0, info.status) << describe(info);
    SensorInfo sensors;
    read_message(parse_json_text(info.out), sensors); // the printed form reads back

    const Outcome loss = qelta(hub.host(), {"loss-stats"});
    ASSERT_EQ(0, loss.status) << describe(loss);
    LossStats stats;
    read_message(parse_json_text(loss.out), stats);

    struct Case {
        std::vector<std::string> args;
        std::string input;
    };
    // These cases run in order against one hub, so stream-control stop follows a start. The
    // sensor-control inputs go through the choice members f2 to f5 one at a time, and some leave
    // out members such as f1 or f3 to show that they are optional. The bootloader command needs
    // --force or -y here because there is no terminal to confirm on.
    const Case cases[] = {
        {{"channels", "set"}, R"({"entries":[{"f1":0,"f2":true,"f3":1},{"f1":5,"f2":true}]})"},
        {{"sensor-control"}, R"({"f1":1})"},
        {{"sensor-control"}, R"({"f1":2,"choice":{"f2":-5}})"},
        {{"sensor-control"}, R"({"f1":3,"choice":{"f3":200}})"},
        {{"sensor-control"}, R"({"f1":4,"choice":{"f4":{"f1":1,"f2":2,"f3":3,"f4":4}}})"},
        {{"sensor-control"}, R"({"choice":{"f5":{"f1":[9,8]}}})"},
        {{"heartbeat"}, ""},
        {{"stream-control", "start"}, ""},
        {{"stream-control", "stop"}, ""},
        {{"bootloader", "--force"}, ""},
        {{"bootloader", "-y"}, ""},
    };
    for (const Case& c : cases) {
        const Outcome outcome = qelta(hub.host(), c.args, c.input);
        EXPECT_EQ(0, outcome.status) << c.args[0] << " " << c.input << ": " << describe(outcome);
        // Success must also be silent on standard error, so a warning printed along with status 0
        // fails the test.
        EXPECT_EQ("", outcome.err) << c.args[0];
    }
}

// The heartbeat command waits for the hub's answer, within the response timeout.
TEST(QeltaEndToEnd, HeartbeatFailsUnlessTheHubAnswersInTime) {
    struct Case {
        std::string address;
        std::vector<std::string> hub_options;
        int status;
        std::string err_start;
    };
    const std::string timeout = "qelta: heartbeat: timeout: no response to command ";
    // The delays lie on either side of the 3000 ms response timeout: 1000 ms is answered in time,
    // 3400 ms is not. In the last case the command named in the text may vary, so its expected
    // start stops just before the command.
    const Case cases[] = {
        {"127.161.1.1", {"--delay", "1000"}, 0, ""},
        {"127.161.1.2", {"--no-answer", "CA"}, 1, timeout + "CA within 3000 ms\n"},
        // Every answer too late: the text names the first request still unanswered.
        {"127.161.1.3", {"--delay", "3400"}, 1, timeout},
    };
    for (const Case& c : cases) {
        // The hub is local to the loop body, so it is ended and waited for before the next case
        // starts its own.
        HubProcess hub(c.address, c.hub_options);
        const Outcome outcome = qelta(hub.host(), {"heartbeat"});
        EXPECT_EQ(c.status, outcome.status) << c.address << ": " << describe(outcome);
        // rfind with position 0 can match only at the start, so a result of 0 means "begins with".
        // An empty err_start matches whatever was printed, which is why the successful case gets
        // its own check for empty output below.
        EXPECT_EQ(0u, outcome.err.rfind(c.err_start, 0)) << c.address << ": " << outcome.err;
        if (c.status == 0) {
            EXPECT_EQ("", outcome.err) << c.address;
        }
    }
}

TEST(QeltaEndToEnd, EverySubcommandHasHelpWithTheHostOption) {
    const std::vector<std::vector<std::string>> commands = {{"device-info"},
                                                            {"sensor-info"},
                                                            {"config", "get"},
                                                            {"config", "set"},
                                                            {"dsp", "get"},
                                                            {"dsp", "set"},
                                                            {"filterblocks", "get"},
                                                            {"filterblocks", "set"},
                                                            {"channels", "set"},
                                                            {"sensor-control"},
                                                            {"loss-stats"},
                                                            {"heartbeat"},
                                                            {"stream-control", "start"},
                                                            {"stream-control", "stop"},
                                                            {"bootloader"},
                                                            {"stream"}};
    for (const auto& command : commands) {
        // Help is asked for through run_program, not qelta(), because qelta() would append --host
        // with an address. No hub is running in this test, so the help has to be printed without a
        // connection.
        std::vector<std::string> argv{QELTA_PROGRAM};
        argv.insert(argv.end(), command.begin(), command.end());
        argv.push_back("--help");
        const Outcome outcome = run_program(argv);
        EXPECT_EQ(0, outcome.status) << argv[1];
        EXPECT_NE(std::string::npos, outcome.out.find("--host")) << argv[1] << ": " << outcome.out;
    }
}

// Refused input never reaches the hub: its configuration stays as it was.
TEST(QeltaEndToEnd, RefusedInputNamesTheFieldAndSendsNothing) {
    HubProcess hub(address(4), {});
    // Kept as printed text and compared at the end, after all the refusals.
    const std::string before = qelta(hub.host(), {"config", "get"}).out;
    // One byte more than a message's JSON may take, all of it read (so no write to qelta fails).
    std::string too_long = R"({"f6":"changed"})";
    // Padding with spaces to 1048577 bytes leaves the JSON valid, as white space may follow a
    // value. The length is then the only ground for refusing it.
    too_long.resize((std::size_t{1} << 20) + 1, ' ');
    const std::string limit = "more than 1048576 bytes (1 MiB), the most JSON text of one message";
    struct Case {
        std::vector<std::string> args;
        std::string input;
        std::string error;
    };
    // Most of the config inputs carry "f6":"changed" next to their mistake, so a set that applied
    // the good members before it met the bad one would show up in the final comparison. An empty
    // error stands for a text that is checked only for its "qelta: " start. Nested members are
    // named by their path, as in choice.f4.f2 or entries[0].f3.
    const Case cases[] = {
        {{"config", "set"},
         R"({"f1":256,"f6":"changed"})",
         "qelta: f1: 256 is out of range (0..255)\n"},
        {{"config", "set"},
         R"({"f6":"changed","colour":1})",
         "qelta: colour: unknown field (known: f1, f2, f3, f4, f5, f6)\n"},
        {{"config", "set"}, R"({"f6":"changed")", ""},
        {{"config", "set"},
         R"({"f6":"0123456789012345678901234567890123"})",
         "qelta: f6: text of 34 bytes is longer than 31\n"},
        {{"dsp", "set"},
         R"({"entries":[{},{},{},{},{}]})",
         "qelta: entries: 5 elements are more than the 4 it can hold\n"},
        {{"sensor-control"},
         R"({"choice":{"f4":{"f2":300}}})",
         "qelta: choice.f4.f2: 300 is out of range (0..255)\n"},
        {{"channels", "set"},
         R"({"entries":[{"f3":-1}]})",
         "qelta: entries[0].f3: -1 is out of range (0..4294967295)\n"},
        {{"config", "set"}, too_long, "qelta: standard input: " + limit + "\n"},
        // An endless input is refused at the limit, and a directory by its name.
        {{"config", "set", "--input", "/dev/urandom"}, "", "qelta: /dev/urandom: " + limit + "\n"},
        {{"dsp", "set", "--input", "/"}, "", "qelta: /: Is a directory\n"},
        {{"config", "set"},
         R"({"f1": 1e2, "f6":"changed"})",
         "qelta: f1: 1e2 is not a whole number (0..255)\n"},
        {{"bootloader"}, "", ""}, // no terminal to confirm on, no --force
        {{"stream", "--stream", "7:0"}, "", "qelta: --stream 7:0: kind 7 is out of range (0..6)\n"},
    };
    for (const Case& c : cases) {
        const Outcome outcome = qelta(hub.host(), c.args, c.input);
        // Status 2 means the input or arguments were refused, while a call that fails at the hub
        // or the connection gives 1. The input is cut to 80 characters so that the case of over 1
        // MiB does not flood the failure message.
        EXPECT_EQ(2, outcome.status) << c.input.substr(0, 80) << ": " << describe(outcome);
        if (!c.error.empty())
            EXPECT_EQ(c.error, outcome.err);
        else
            EXPECT_EQ(0u, outcome.err.rfind("qelta: ", 0)) << outcome.err;
    }
    EXPECT_EQ(before, qelta(hub.host(), {"config", "get"}).out);
}

// The tool prints "qelta: <what failed>: " and then the library's own text for the failure.
TEST(QeltaEndToEnd, FailingCallsPrintTheLibrarysText) {
    // The same request is made twice against a hub that leaves it unanswered, once through the
    // library in this process and once through the tool. Comparing the two texts keeps the
    // library's wording out of this test.
    HubProcess silent(address(5), {"--no-answer", "01"});
    TavroClient* client = qelta_open(silent.host());
    ASSERT_NE(nullptr, client) << qelta_getlasterror();
    Config config;
    ASSERT_FALSE(qelta_get_config(client, &config));
    // Copied into a string right after the failing call, before another library call can replace
    // the text.
    const std::string timeout_text = qelta_getlasterror();
    qelta_close(client);
    Outcome outcome = qelta(silent.host(), {"config", "get"});
    EXPECT_EQ(1, outcome.status);
    EXPECT_EQ("qelta: get configuration: " + timeout_text + "\n", outcome.err);
    EXPECT_EQ("", outcome.out);

    // The first hub is still running at this point, so this one needs an address of its own.
    HubProcess refusing(address(6), {"--refuse"});
    outcome = qelta(refusing.host(), {"stream-control", "start"});
    EXPECT_EQ(1, outcome.status);
    EXPECT_EQ("qelta: start streaming: (unspecific)\n", outcome.err);

    // Connecting to a loopback address where nothing listens is refused at once, so this case does
    // not wait for a timeout.
    const std::string nobody = address(7); // no hub listens here
    outcome = qelta(nobody, {"device-info"});
    EXPECT_EQ(1, outcome.status);
    EXPECT_EQ("qelta: connect to " + nobody + ": connect: Connection refused\n", outcome.err);
}

TEST(QeltaEndToEnd, StreamWritesExactlyTheRequestedSamplesInOrder) {
    HubProcess hub(address(8), {});
    const std::string path = temp_path("samples.csv");
    // At 1000 samples per second the 1234 samples take a little over a second, so the count ends
    // the run and the 20 seconds are only an upper bound.
    const Outcome one = qelta(hub.host(), {"stream", "--stream", "0:0", "--samples", "1234",
                                           "--output", path, "--seconds", "20"});
    ASSERT_EQ(0, one.status) << describe(one);
    EXPECT_EQ("", one.err); // not a terminal: no progress
    expect_signal_rows(file_text(path), {{0, 0}}, 1234);

    // Several streams, to standard output.
    const Outcome two = qelta(hub.host(), {"stream", "-s", "0:0", "-s", "1:0", "-n", "120"});
    ASSERT_EQ(0, two.status) << describe(two);
    expect_signal_rows(two.out, {{0, 0}, {1, 0}}, 120);
}

TEST(QeltaEndToEnd, RawStreamIsTheSampleBytes) {
    HubProcess hub(address(9), {});
    const std::string path = temp_path("samples.raw");
    const Outcome outcome = qelta(hub.host(), {"stream", "--stream", "1:0", "--samples", "300",
                                               "--format", "raw", "--output", path});
    ASSERT_EQ(0, outcome.status) << describe(outcome);
    const std::string bytes = file_text(path);
    // Kind 1 has one four-byte word per sample and raw output has no header, so the file is
    // exactly 1200 bytes. The loop below relies on this size when it reads at 4 * n.
    ASSERT_EQ(300u * 4, bytes.size());
    for (size_t n = 0; n < 300; ++n) {
        float value;
        std::memcpy(&value, bytes.data() + 4 * n, 4); // little-endian, as this machine
        // Stream 1:0 is slot 4, from kind * 4 + index. Its signal repeats every 200 samples, so
        // sample 50 is at the peak of 1000.
        ASSERT_NEAR(hub_signal(4, n, 0), value, 0.01) << "sample " << n;
    }
}

TEST(QeltaEndToEnd, StreamForSecondsStopsOnTime) {
    HubProcess hub(address(10), {});
    const auto start = std::chrono::steady_clock::now();
    // Without --samples, only the time limit can end this run.
    const Outcome outcome = qelta(hub.host(), {"stream", "--stream", "0:0", "--seconds", "1"});
    const auto took = std::chrono::steady_clock::now() - start;
    ASSERT_EQ(0, outcome.status) << describe(outcome);
    // The two seconds beyond the requested one leave room for starting the process, connecting and
    // shutting down.
    EXPECT_LT(took, std::chrono::seconds(3));
    // About 1000 samples at the hub's default rate; the bound only shows streaming happened.
    EXPECT_GT(lines_of(outcome.out).size(), 100u);
}

TEST(QeltaEndToEnd, MinimalCProgramRunsAgainstTheSimulator) {
    HubProcess hub(address(11), {});
    const Outcome outcome = run_program({QELTA_MINIMAL_PROGRAM, hub.host()});
    ASSERT_EQ(0, outcome.status) << describe(outcome);
    const auto lines = lines_of(outcome.out);
    // Asserted before the lines are indexed, since lines[0] and lines[1] must exist.
    ASSERT_EQ(2u, lines.size()) << outcome.out;
    EXPECT_EQ(0u, lines[0].rfind("configuration: f1=", 0)) << lines[0];
    unsigned long samples = 0;
    ASSERT_EQ(1, std::sscanf(lines[1].c_str(), "received %lu samples", &samples)) << lines[1];
    EXPECT_GT(samples, 500u);
}

// A stream that ends early is a failure, whether the hub stops sending or goes away.
TEST(QeltaEndToEnd, StreamThatFallsShortFails) {
    HubProcess pausing(address(12), {"--samples", "100"}); // pauses after 100 samples
    // The hub stays connected but sends nothing after sample 100, so the one-second limit is what
    // ends the wait for the other 100.
    Outcome outcome = qelta(pausing.host(), {"stream", "-s", "0:0", "-n", "200", "--seconds", "1"});
    EXPECT_EQ(1, outcome.status) << describe(outcome);
    EXPECT_EQ("qelta: stream 0:0: 100 of 200 samples within 1.0 s\n", outcome.err);
    // The header and the 100 samples that arrived.
    EXPECT_EQ(101u, lines_of(outcome.out).size()); // what did arrive is written

    HubProcess closing(address(13), {"--close-after", "5"});
    // No --seconds is given, so the hub closing the connection is what ends this run, before the
    // 5000 samples are complete.
    outcome = qelta(closing.host(), {"stream", "-s", "0:0", "-n", "5000"});
    EXPECT_EQ(1, outcome.status) << describe(outcome);
    EXPECT_EQ("qelta: receive samples: the hub closed the connection\n", outcome.err);
}

// The channel selection written with the tool decides what the simulator streams.
TEST(QeltaEndToEnd, SelectedChannelsAreTheStreamsThatArrive) {
    HubProcess hub(address(14), {});
    // Channel 9 is stream 2:1, because 9 = 2 * 4 + 1. The selection is made by one qelta process
    // and used by the next, so the hub has to keep it between connections.
    const Outcome select =
        qelta(hub.host(), {"channels", "set"}, R"({"entries":[{"f1":9,"f2":true}]})"); // 2:1
    ASSERT_EQ(0, select.status) << describe(select);
    const Outcome outcome =
        qelta(hub.host(), {"stream", "-s", "2:1", "-n", "150", "--seconds", "10"});
    ASSERT_EQ(0, outcome.status) << describe(outcome);
    expect_signal_rows(outcome.out, {{2, 1}}, 150);
}
