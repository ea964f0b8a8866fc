// A hub that floods a handle with stray bytes or unexpected frames: the lines it makes the
// library print are bounded, and a call stays within its time bound even when standard output is
// a full pipe that nobody reads.
#include "paired_handle.h"
#include "support/child_process.h"
#include "support/printed_by.h"

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdio_ext.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

namespace {

using pelkqelta::test::Bytes;

Bytes repeated(const Bytes& piece, size_t times) {
    Bytes bytes;
    for (size_t i = 0; i < times; ++i)
        bytes.insert(bytes.end(), piece.begin(), piece.end());
    return bytes;
}

std::string lines(int count, const std::string& line) {
    std::string text;
    for (int i = 0; i < count; ++i)
        text += line;
    return text;
}

// Before, every stray byte and every unexpected frame printed a line: 60,000 lines here.
TEST(DiagnosticFlood, AFloodPrintsTheFirstHundredLinesAndOneSummary) {
    struct Flood {
        const char* name;
        Bytes bytes;
        std::string line;
        int count;
    };
    const Flood floods[] = {
        {"stray bytes", Bytes(60000, 0x00), "Unexpected 00\n", 60000},
        {"frames nothing waits for", repeated(pelkqelta::test::hub_frame(0x20, {}), 8000),
         "Ignored unexpected response 20\n", 8000},
    };
    for (const Flood& flood : floods) {
        SCOPED_TRACE(flood.name);
        const pelkqelta::test::PairedHandle paired;
        paired.hub_sends(flood.bytes);
        const std::string printed = pelkqelta::test::printed_by(
            [&] { EXPECT_TRUE(qelta_poll(paired.handle, 20)) << qelta_getlasterror(); });
        std::string quoted = flood.line;
        quoted.pop_back();
        EXPECT_EQ(printed, lines(100, flood.line) + "... " + std::to_string(flood.count - 100) +
                               " more lines like " + quoted + " not shown\n");
    }
}

// A get call during a flood still gets its response, and its summary comes as it returns.
TEST(DiagnosticFlood, ACallAnsweredAfterAFloodSucceedsAndSummarisesAsItReturns) {
    const pelkqelta::test::PairedHandle paired;
    Bytes bytes(5000, 0x00);
    const Bytes response = pelkqelta::test::hub_frame(0x01, {});
    bytes.insert(bytes.end(), response.begin(), response.end());
    paired.hub_sends(bytes);
    Config config{};
    const std::string printed = pelkqelta::test::printed_by(
        [&] { EXPECT_TRUE(qelta_get_config(paired.handle, &config)) << qelta_getlasterror(); });
    EXPECT_EQ(printed,
              lines(100, "Unexpected 00\n") + "... 4900 more lines like Unexpected 00 not shown\n");
}

// What the child below reports with its exit status.
enum ChildStep : int {
    kDone = 0,
    kSetupFailed = 10,
    kPollFailed,
    kGetNotTimedOut,
    kSummaryMissing,
};

// Fills the pipe whose write end is `fd` until it takes no more.
bool fill(int fd) {
    const int flags = ::fcntl(fd, F_GETFL);
    if (::fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) return false;
    const std::string block(4096, 'x');
    while (::write(fd, block.data(), block.size()) > 0) {
    }
    const bool full = errno == EAGAIN;
    return ::fcntl(fd, F_SETFL, flags) == 0 && full;
}

std::string drain(int fd) {
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    std::string text;
    char buffer[65536];
    ssize_t count = 0;
    while ((count = ::read(fd, buffer, sizeof buffer)) > 0)
        text.append(buffer, static_cast<size_t>(count));
    return text;
}

// In a child process: standard output a full pipe that the child holds open and does not read,
// and the program's own output waiting in stdio's buffer, so that within a few lines the stream
// would have to write to the pipe. A poll and a get call during floods return as they would with
// nothing printed; once the pipe is drained, the next call's summary reports what was held back.
int flood_into_full_pipe() {
    int ends[2];
    if (::pipe(ends) != 0 || ::dup2(ends[1], STDOUT_FILENO) < 0 || !fill(STDOUT_FILENO))
        return kSetupFailed;
    // A fully buffered stdout is filled to within a few lines of its end; a line-buffered one
    // writes every line anyway.
    if (__flbf(stdout) == 0 && __fbufsize(stdout) > 100)
        std::fputs(std::string(__fbufsize(stdout) - __fpending(stdout) - 90, 'a').c_str(), stdout);

    const pelkqelta::test::PairedHandle paired;
    paired.hub_sends(Bytes(60000, 0x00));
    if (!qelta_poll(paired.handle, 50)) return kPollFailed;
    paired.hub_sends(Bytes(60000, 0x00));
    Config config{};
    if (qelta_get_config(paired.handle, &config) ||
        std::strcmp(qelta_getlasterror(), "timeout: no response to command 01 within 3000 ms") != 0)
        return kGetNotTimedOut;

    drain(ends[0]);
    if (!qelta_poll(paired.handle, 0)) return kPollFailed;
    std::fflush(stdout);
    const std::string printed = drain(ends[0]);
    if (printed.find(" more lines like Unexpected 00 not shown\n") == std::string::npos)
        return kSummaryMissing;
    return kDone;
}

// Before, the poll stayed inside printf for as long as nobody read the pipe.
TEST(DiagnosticFlood, CallsKeepTheirTimeBoundWithStandardOutputAFullPipe) {
    std::fflush(stdout);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) ::_exit(flood_into_full_pipe());
    // The get call waits out its response timeout once; well within this limit unless a write
    // blocks (the child is then killed and reported as 128 + 9).
    const int status = pelkqelta::test::wait_for_exit(child, std::chrono::seconds(15));
    EXPECT_EQ(status, kDone);
}

} // namespace
