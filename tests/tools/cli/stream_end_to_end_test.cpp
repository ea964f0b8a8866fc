// `qelta stream` against qelta-hub: stopping on a signal, streams that never arrive, and
// --select. Each test runs its own hub on its own address in 127.70.1.0/24.
#include "qelta_runs.h"

#include <chrono>
#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

using namespace pelkqelta::test;
using namespace std::chrono_literals;

namespace {

std::string address(int n) {
    return "127.70.1." + std::to_string(n);
}

// qelta stream running in the background, its samples in a file and its standard error in
// another, so that a test can signal it while it streams.
class StreamRun {
  public:
    StreamRun(const std::string& host, std::vector<std::string> args, const std::string& name)
        : samples_(temp_path(name + ".csv")), err_(temp_path(name + ".err")) {
        std::vector<std::string> argv{QELTA_PROGRAM, "stream", "--host", host, "-o", samples_};
        argv.insert(argv.end(), args.begin(), args.end());
        unlink(samples_.c_str()); // rows of an earlier run must not count as this run's
        const int in = open("/dev/null", O_RDONLY | O_CLOEXEC);
        const int out = open("/dev/null", O_WRONLY | O_CLOEXEC);
        const int err = open(err_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        pid_ = start_program(argv, in, out, err);
        close(in);
        close(out);
        close(err);
    }
    ~StreamRun() {
        if (pid_ > 0) wait_for_exit(pid_, 0ms);
    }
    StreamRun(const StreamRun&) = delete;
    StreamRun& operator=(const StreamRun&) = delete;

    // Waits until the sample file holds at least `rows` rows below its header.
    bool wait_for_rows(size_t rows, std::chrono::milliseconds limit = 10s) const {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (lines_of(samples()).size() < rows + 1) {
            if (std::chrono::steady_clock::now() >= deadline) return false;
            std::this_thread::sleep_for(10ms);
        }
        return true;
    }
    void signal(int number) const { kill(pid_, number); }
    int wait(std::chrono::milliseconds limit = 15s) {
        const int status = wait_for_exit(pid_, limit);
        pid_ = -1;
        return status;
    }
    std::string samples() const { return file_text(samples_); }
    std::string err() const { return file_text(err_); }

  private:
    std::string samples_, err_;
    pid_t pid_ = -1;
};

// The sample count qelta printed for `stream` ("qelta: stream 0:0: N samples in P packets").
long printed_count(const std::string& err, const std::string& stream) {
    const std::string prefix = "qelta: stream " + stream + ": ";
    for (const auto& line : lines_of(err)) {
        unsigned long long samples = 0, packets = 0;
        if (line.rfind(prefix, 0) == 0 &&
            std::sscanf(line.c_str() + prefix.size(), "%llu samples in %llu packets", &samples,
                        &packets) == 2)
            return static_cast<long>(samples);
    }
    return -1;
}

} // namespace

// A stop signal ends streaming cleanly: every sample written is complete and counted, the
// counts go to standard error, and the exit status is 130 for SIGINT and 0 for SIGTERM.
TEST(QeltaStreamSignals, StopSignalFlushesTheSamplesAndPrintsTheCounts) {
    HubProcess hub(address(1), {});
    const struct {
        int signal;
        const char* name;
        int status;
    } cases[] = {{SIGINT, "SIGINT", 130}, {SIGTERM, "SIGTERM", 0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        StreamRun run(hub.host(), {"-s", "0:0", "--seconds", "60"}, c.name);
        ASSERT_TRUE(run.wait_for_rows(200)) << run.err();
        run.signal(c.signal);
        EXPECT_EQ(c.status, run.wait());
        const std::string err = run.err();
        EXPECT_EQ(0u, err.rfind(std::string("qelta: stopped by ") + c.name + " after ", 0)) << err;
        const long count = printed_count(err, "0:0");
        ASSERT_GE(count, 200) << err;
        expect_signal_rows(run.samples(), {{0, 0}}, static_cast<uint64_t>(count));
    }
}

// A signal while a command waits for its answer (the start, then the stop) must neither fail
// the run nor cut the stop short.
TEST(QeltaStreamSignals, SignalsDuringTheStartAndTheStopWaitForTheirAnswers) {
    HubProcess hub(address(2), {"--delay", "1500"}); // every answer 1.5 s late

    // The hub streams at once and answers the start 1.5 s later: the first rows show that qelta
    // waits for that answer.
    StreamRun during_start(hub.host(), {"-s", "0:0", "--seconds", "60"}, "start");
    ASSERT_TRUE(during_start.wait_for_rows(1)) << during_start.err();
    during_start.signal(SIGTERM);
    EXPECT_EQ(0, during_start.wait()) << during_start.err();
    const std::string err = during_start.err();
    EXPECT_EQ(0u, err.rfind("qelta: stopped by SIGTERM after ", 0)) << err;
    // Samples that came during the start's wait are written and counted.
    const long started = printed_count(err, "0:0");
    ASSERT_GT(started, 0) << err;
    expect_signal_rows(during_start.samples(), {{0, 0}}, static_cast<uint64_t>(started));

    StreamRun during_stop(hub.host(), {"-s", "0:0", "--seconds", "60"}, "stop");
    // 2000 samples take 2 s at the hub's rate: the start has been answered by then.
    ASSERT_TRUE(during_stop.wait_for_rows(2000)) << during_stop.err();
    during_stop.signal(SIGINT);
    std::this_thread::sleep_for(300ms); // the stop sent, its answer 1.2 s away
    during_stop.signal(SIGTERM);
    EXPECT_EQ(130, during_stop.wait()) << during_stop.err();
    const long count = printed_count(during_stop.err(), "0:0");
    ASSERT_GE(count, 2000) << during_stop.err();
    expect_signal_rows(during_stop.samples(), {{0, 0}}, static_cast<uint64_t>(count));
}

// Asked streams that deliver nothing are named with the likely cause; nothing at all is a
// failure, and --samples gives up after its default time limit.
TEST(QeltaStreamMissing, StreamsThatDeliverNothingAreReported) {
    HubProcess hub(address(3), {"--samples", "100"}); // sends 0:0 and 1:0, 100 samples each
    const std::string hint = "the hub sends only the streams its channel selection enables (set "
                             "it with 'qelta channels set', or add --select)";

    Outcome outcome = qelta(hub.host(), {"stream", "-s", "4:1", "--seconds", "1"});
    EXPECT_EQ(1, outcome.status) << describe(outcome);
    ASSERT_EQ(1u, lines_of(outcome.err).size()) << outcome.err;
    EXPECT_EQ(0u, outcome.err.rfind("qelta: stream 4:1: nothing arrived within 1.", 0))
        << outcome.err;
    EXPECT_NE(std::string::npos, outcome.err.find(hint)) << outcome.err;

    // Some streams arrived: the run succeeds, and the one that did not is still named.
    outcome = qelta(hub.host(), {"stream", "-s", "0:0", "-s", "4:1", "--seconds", "1"});
    EXPECT_EQ(0, outcome.status) << describe(outcome);
    ASSERT_EQ(1u, lines_of(outcome.err).size()) << outcome.err;
    EXPECT_EQ(0u, outcome.err.rfind("qelta: stream 4:1: nothing arrived", 0)) << outcome.err;
    expect_signal_rows(outcome.out, {{0, 0}}, 100);

    // --samples without --seconds ends after 10 s, naming both kinds of shortfall.
    const auto start = std::chrono::steady_clock::now();
    outcome = qelta(hub.host(), {"stream", "-s", "0:0", "-s", "4:1", "-n", "200"});
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(1, outcome.status) << describe(outcome);
    EXPECT_GE(took, 9s);
    EXPECT_LT(took, 20s);
    const auto lines = lines_of(outcome.err);
    ASSERT_EQ(2u, lines.size()) << outcome.err;
    EXPECT_EQ("qelta: stream 0:0: 100 of 200 samples within 10.0 s (the default time limit of "
              "--samples; raise it with --seconds)",
              lines[0]);
    EXPECT_EQ(0u, lines[1].rfind("qelta: stream 4:1: nothing arrived within 10.", 0)) << lines[1];
}

// --select sets the hub's channel selection to exactly the asked streams before starting.
TEST(QeltaStreamSelect, SelectMakesTheAskedStreamsArriveAndOnlyThem) {
    HubProcess hub(address(4), {});
    Outcome outcome =
        qelta(hub.host(), {"stream", "-s", "4:1", "-s", "2:3", "--select", "-n", "150"});
    ASSERT_EQ(0, outcome.status) << describe(outcome);
    EXPECT_EQ("", outcome.err);
    expect_signal_rows(outcome.out, {{4, 1}, {2, 3}}, 150);

    // The hub keeps the selection: 0:0, sent by default, is no longer in it.
    outcome = qelta(hub.host(), {"stream", "-s", "0:0", "--seconds", "1"});
    EXPECT_EQ(1, outcome.status) << describe(outcome);
    EXPECT_EQ(0u, outcome.err.rfind("qelta: stream 0:0: nothing arrived", 0)) << outcome.err;
}

// The output is emptied only once the hub is reached and has taken the channel selection: a
// hub that is not there, or that refuses --select, leaves an existing file as it was and
// creates none, whatever the output kind.
TEST(QeltaStreamOutput, AFailureBeforeStreamingLeavesTheOutputAsItWas) {
    HubProcess refusing({"--refuse"}, "127.173");
    const struct {
        const char* name;
        std::string host;
        std::vector<std::string> args;
    } hubs[] = {
        {"no hub", "127.173.0.1", {}}, // HubProcess never takes x.y.0.z
        {"selection refused", refusing.host(), {"--select"}},
    };
    const std::vector<std::vector<std::string>> kinds = {
        {"--format", "csv"},
        {"--format", "csv", "--words", "i32"},
        {"--format", "csv", "--words", "hex"},
        {"--format", "raw"},
    };
    const std::string earlier = "kind,index,n,w0\n0,0,0,1.5\n";
    for (const auto& hub : hubs)
        for (const auto& kind : kinds) {
            SCOPED_TRACE(std::string(hub.name) + " " + kind.back());
            const std::string path = temp_path("kept.out");
            const std::string missing = temp_path("missing.out");
            {
                std::FILE* file = std::fopen(path.c_str(), "w");
                ASSERT_NE(nullptr, file);
                std::fputs(earlier.c_str(), file);
                std::fclose(file);
            }
            unlink(missing.c_str());
            for (const std::string& output : {path, missing}) {
                std::vector<std::string> args{"stream", "-s", "0:0", "--seconds",
                                              "5",      "-o", output};
                args.insert(args.end(), hub.args.begin(), hub.args.end());
                args.insert(args.end(), kind.begin(), kind.end());
                const Outcome outcome = qelta(hub.host, args);
                EXPECT_EQ(1, outcome.status) << describe(outcome);
            }
            EXPECT_EQ(earlier, file_text(path));
            EXPECT_NE(0, access(missing.c_str(), F_OK)) << missing << " was created";
        }
}
