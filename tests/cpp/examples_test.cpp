// The example programs run as an application's user would run them, against the simulator.
#include "support/child_process.h"
#include "support/hub_process.h"

#include <gtest/gtest.h>
#include <regex>
#include <string>
#include <thread>

using pelkqelta::test::HubProcess;
using pelkqelta::test::Outcome;
using pelkqelta::test::run_program;
using namespace std::chrono_literals;

namespace {

// Every stream of a different kind arrives complete and decodes to the simulator's sine of
// amplitude 1000 in each of its channels.
TEST(Examples, StreamsProgramDecodesEveryKind) {
    HubProcess simulator({"-r", "2000", "-p", "20"});
    const Outcome run = run_program({QELTA_STREAMS_PROGRAM, simulator.host(), "1"});
    ASSERT_EQ(run.status, 0) << run.out << run.err;
    const std::regex line_of[] = {
        std::regex("stream 0:0: [0-9]+ samples of 2 channels; -1000\\.0\\.\\.1000\\.0, "
                   "-1000\\.0\\.\\.1000\\.0\n"),
        std::regex("stream 1:0: [0-9]+ samples of 1 channel; -1000\\.0\\.\\.1000\\.0\n"),
        std::regex("stream 4:2: [0-9]+ samples of 4 channels; -1000\\.0\\.\\.1000\\.0"
                   "(, -1000\\.0\\.\\.1000\\.0){3}\n")};
    for (const std::regex& line : line_of)
        EXPECT_TRUE(std::regex_search(run.out, line)) << run.out;
}

TEST(Examples, StreamsProgramReportsAFailureWithTheLibrarysText) {
    const Outcome run = run_program({QELTA_STREAMS_PROGRAM, "127.77.0.1", "1"});
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.err, "streams: open: connect: Connection refused\n");
}

TEST(Examples, HubProgramReadsTheConfigurationAndReceivesTwoStreams) {
    HubProcess simulator({"-r", "2000", "-p", "20"});
    const Outcome run = run_program({QELTA_HUB_EXAMPLE_PROGRAM, simulator.host()});
    ASSERT_EQ(run.status, 0) << run.out << run.err;
    EXPECT_NE(run.out.find("f6=\"simulated hub\""), std::string::npos) << run.out;
    EXPECT_TRUE(std::regex_search(run.out, std::regex("stream 0:0: [1-9][0-9]+ samples")))
        << run.out;
    EXPECT_TRUE(std::regex_search(run.out, std::regex("stream 4:2: [1-9][0-9]+ samples, peak "
                                                      "1000\\.0")))
        << run.out;
}

// The hub goes away for a while and comes back: the program reports it, calls fail at once
// meanwhile, and streaming resumes.
TEST(Examples, SessionProgramReconnectsAfterTheHubWasKilled) {
    HubProcess simulator({"-r", "2000", "-p", "20"});
    Outcome run;
    std::thread program([&] {
        run = run_program({QELTA_SESSION_EXAMPLE_PROGRAM, simulator.host(), "4"});
    });
    std::this_thread::sleep_for(1200ms);
    simulator.kill();
    std::this_thread::sleep_for(1000ms);
    simulator.restart();
    program.join();
    ASSERT_EQ(run.status, 0) << run.out << run.err;
    const std::regex story(
        "state: connected\n(.|\n)*state: lost: (.|\n)*state: reconnecting \\(attempt 1\\)"
        "(.|\n)*state: reconnected \\(attempt [0-9]+\\)\n(.|\n)*state: stopped: stopped by the "
        "application\nreceived [1-9][0-9]+ samples\n$");
    EXPECT_TRUE(std::regex_search(run.out, story)) << run.out;
    EXPECT_NE(run.out.find("get loss statistics: not connected"), std::string::npos) << run.out;
}

} // namespace
