// What qelta does with command lines it cannot run: every usage error exits 2 with the parser's
// message, before any hub is contacted (nothing listens on the address used here).
#include "qelta_runs.h"

#include <algorithm>
#include <gtest/gtest.h>
#include <pelkqelta/detail/command_list.hpp>
#include <string>
#include <string_view>
#include <vector>

using namespace pelkqelta::test;

namespace {

const std::string kNobody = "127.70.3.1";
// Two more addresses nothing listens on, for command lines that name two hubs.
const std::string kNobodyA = "127.175.3.1";
const std::string kNobodyB = "127.175.3.2";

// The first words of the command list's subcommands, each once, in the list's order and joined
// as qelta names them.
std::string listed_commands() {
    std::vector<std::string_view> words;
#define PELK_FIRST_WORD(name, code, text, reply, request, answer, kind, read_back, c_function,     \
                        cpp_method, py_method, argument, cli, ...)                                 \
    words.push_back(std::string_view(cli).substr(0, std::string_view(cli).find(' ')));
    PELKQELTA_REQUESTS(PELK_FIRST_WORD)
#undef PELK_FIRST_WORD
    std::string joined;
    for (auto word = words.begin(); word != words.end(); ++word) {
        if (std::find(words.begin(), word, *word) != word) continue;
        if (!joined.empty()) joined += ", ";
        joined += *word;
    }
    return joined;
}

// Runs the program with exactly the given arguments and adds no --host of its own, so each case
// decides whether the option appears, how often, and on which side of the subcommand.
Outcome qelta_alone(const std::vector<std::string>& args) {
    std::vector<std::string> argv{QELTA_PROGRAM};
    argv.insert(argv.end(), args.begin(), args.end());
    return run_program(argv);
}

} // namespace

TEST(QeltaUsage, EveryUsageErrorExitsTwoWithItsMessage) {
    struct Case {
        std::vector<std::string> args;
        std::string message; // the first line on standard error
    };
    const Case cases[] = {
        {{}, "A subcommand is required"},
        {{"config"}, "A subcommand is required"},
        // A word that names no subcommand is named, with the commands there are.
        {{"frobnicate"},
         "Unknown command: qelta frobnicate (the commands of qelta: " + listed_commands() +
             ", stream)"},
        {{"--host", kNobody, "config", "frob"},
         "Unknown command: qelta config frob (the commands of qelta config: get, set)"},
        {{"stream-control", "frob", "--x"},
         "Unknown command: qelta stream-control frob (the commands of qelta stream-control: "
         "start, stop)"},
        {{"stream", "--host", kNobody}, "--stream is required"},
        {{"--host", kNobody, "--host", kNobody, "config", "get"},
         "--host: At Most 1 required but received 2"},
        {{"config", "get", "--colour"}, "The following argument was not expected: --colour"},
        {{"channels", "set", "--merge", "--host", kNobody},
         "The following argument was not expected: --merge"},
        {{"stream", "-s", "0:0", "--format", "wav"}, "--format: wav not in {csv,raw}"},
        // Two different hubs are refused at whichever levels they are given.
        {{"--host", kNobodyA, "config", "get", "--host", kNobodyB},
         "--host: given as " + kNobodyA + " and as " + kNobodyB + "; give one address"},
        {{"config", "--host", kNobodyA, "get", "--host", kNobodyB},
         "--host: given as " + kNobodyA + " and as " + kNobodyB + "; give one address"},
        {{"--host", kNobodyA, "stream-control", "--host", kNobodyB, "start"},
         "--host: given as " + kNobodyA + " and as " + kNobodyB + "; give one address"},
    };
    for (const Case& c : cases) {
        const Outcome outcome = qelta_alone(c.args);
        EXPECT_EQ(2, outcome.status) << describe(outcome);
        EXPECT_EQ(c.message, outcome.err.substr(0, outcome.err.find('\n'))) << describe(outcome);
        EXPECT_EQ("", outcome.out);
    }
}

// --host is taken at every level of a command line, and the same address given at two levels
// is one hub: each of these gets as far as connecting to it.
TEST(QeltaUsage, HostIsTakenAtEveryLevel) {
    const std::vector<std::vector<std::string>> command_lines = {
        {"--host", kNobodyA, "config", "get"},
        {"config", "--host", kNobodyA, "get"},
        {"config", "get", "--host", kNobodyA},
        {"filterblocks", "--host", kNobodyA, "get"},
        {"stream-control", "--host", kNobodyA, "stop"},
        {"--host", kNobodyA, "dsp", "--host", kNobodyA, "get", "--host", kNobodyA},
    };
    for (const auto& args : command_lines) {
        const Outcome outcome = qelta_alone(args);
        EXPECT_EQ(1, outcome.status) << describe(outcome);
        EXPECT_EQ("qelta: connect to " + kNobodyA + ": connect: Connection refused\n", outcome.err)
            << describe(outcome);
    }
}

// Numbers that are not finite or do not fit are refused with the option's name.
TEST(QeltaUsage, OutOfRangeSecondsAndSamplesAreRefused) {
    // 1000001 is one above the largest accepted value, the 1e6 tried further down. "1s" and "0x10"
    // start with digits that could be read as a number, so they show that the whole text has to be
    // a plain decimal number.
    const std::vector<std::string> seconds = {"nan", "inf", "-inf", "1e300", "1000001",
                                              "0",   "-1",  "",     "1s",    "0x10"};
    for (const auto& value : seconds) {
        const Outcome outcome =
            qelta_alone({"stream", "-s", "0:0", "--seconds", value, "--host", kNobody});
        EXPECT_EQ(2, outcome.status) << value << ": " << describe(outcome);
        // rfind() with position 0 looks only at the start of the text, so this is a prefix test:
        // the message must open with the option and the value exactly as typed.
        EXPECT_EQ(0u, outcome.err.rfind("--seconds: " + value + " is not a number of seconds", 0))
            << value << ": " << outcome.err;
    }
    // 18446744073709551616 is 2^64, one more than an unsigned 64-bit count can hold; the value
    // just below it is accepted further down.
    const std::vector<std::string> samples = {
        "0", "-1", "1e3", "1.5", "18446744073709551616", "99999999999999999999999"};
    for (const auto& value : samples) {
        const Outcome outcome =
            qelta_alone({"stream", "-s", "0:0", "--samples", value, "--host", kNobody});
        EXPECT_EQ(2, outcome.status) << value << ": " << describe(outcome);
        EXPECT_EQ(0u, outcome.err.rfind("--samples: " + value + " is not a whole number", 0))
            << value << ": " << outcome.err;
    }
    // The largest values still pass the check and fail only at the connection.
    const Outcome largest = qelta_alone({"stream", "-s", "0:0", "--seconds", "1e6", "--samples",
                                         "18446744073709551615", "--host", kNobody});
    // Status 1 instead of 2 shows that both options passed their checks and that the run got as
    // far as connecting.
    EXPECT_EQ(1, largest.status) << describe(largest);
    EXPECT_EQ("qelta: connect to " + kNobody + ": connect: Connection refused\n", largest.err);

    // Five different streams are one more than the selection holds. The status must be 2, that of
    // a usage error, and not the 1 of a failed connection.
    const Outcome too_many = qelta_alone(
        {"stream", "-s", "0:0", "-s", "0:1", "-s", "0:2", "-s", "0:3", "-s", "1:0", "--select"});
    EXPECT_EQ(2, too_many.status) << describe(too_many);
    EXPECT_EQ("qelta: --select: the channel selection holds at most 4 streams, not 5\n",
              too_many.err);
}

TEST(QeltaUsage, VersionNamesTheProgramAndTheLibrary) {
    const Outcome outcome = qelta_alone({"--version"});
    EXPECT_EQ(0, outcome.status);
    EXPECT_EQ(std::string("qelta ") + QELTA_PROJECT_VERSION + ", library interface version 1\n",
              outcome.out);
}
