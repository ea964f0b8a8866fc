// What qelta-hub writes to standard error under pressure: bad input from a client is
// summarised rather than logged line by line, a standard error that nobody reads holds up no
// client, and running out of descriptors is logged once and waited out.
#include "pelkqelta.h"
#include "support/child_process.h"
#include "support/hub_process.h"
#include "support/log_stamps.h"
#include "support/raw_client.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <fstream>
#include <gtest/gtest.h>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

using namespace pelkqelta::test;

namespace {

using Clock = std::chrono::steady_clock;

std::string last_error() {
    return qelta_getlasterror();
}

size_t count_lines_with(const std::string& log, const std::string& text) {
    size_t count = 0;
    std::istringstream lines(log);
    for (std::string line; std::getline(lines, line);)
        count += line.find(text) != std::string::npos ? 1 : 0;
    return count;
}

// The sum of the numbers that stand before `what` in the log, leaving out the examples that
// summaries quote.
uint64_t counted_in(const std::string& log, const std::string& what) {
    const std::string text = std::regex_replace(log, std::regex("\\(last: [^\n]*\\)"), "");
    const std::regex counted("([0-9]+) " + what);
    uint64_t total = 0;
    for (auto it = std::sregex_iterator(text.begin(), text.end(), counted);
         it != std::sregex_iterator(); ++it)
        total += std::stoull((*it)[1]);
    return total;
}

std::string read_file(const std::string& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// A qelta-hub started with descriptors of the test's choosing for its output, and optionally
// under a descriptor limit; ready once its ready file holds the line.
class CustomHub {
  public:
    CustomHub(const std::string& address, int error_output, int descriptor_limit = 0)
        : host(address), ready(temporary("ready")) {
        std::vector<std::string> argv;
        if (descriptor_limit != 0) {
            argv = {"/usr/bin/prlimit", "--nofile=" + std::to_string(descriptor_limit)};
        }
        argv.insert(argv.end(), {QELTA_HUB_PATH, address, "--ready-file", ready});
        const int null = ::open("/dev/null", O_RDWR | O_CLOEXEC);
        pid = start_program(argv, null, null, error_output);
        ::close(null);
        const auto deadline = Clock::now() + 10s;
        while (read_file(ready).find("listening on") == std::string::npos) {
            if (Clock::now() > deadline) throw std::runtime_error("qelta-hub did not start");
            std::this_thread::sleep_for(5ms);
        }
    }
    ~CustomHub() {
        if (pid > 0) stop();
        std::remove(ready.c_str());
    }
    int stop() {
        ::kill(pid, SIGTERM);
        const int status = wait_for_exit(pid, 10s);
        pid = -1;
        return status;
    }
    const std::string host;

  private:
    static std::string temporary(const std::string& what) {
        return "/tmp/qelta-hub-log-" + std::to_string(::getpid()) + "-" + what;
    }
    std::string ready;
    pid_t pid = -1;
};

} // namespace

TEST(HubLogging, BadInputIsSummarisedPerConnectionWithEveryPieceCounted) {
    HubProcess hub("127.71.3.1", {});
    // About a megabyte of headers that claim 5 bytes: each one is dropped, and the 5 bytes after
    // its start bytes are skipped.
    constexpr size_t kHeaders = 149796;
    const Bytes header = {0xAA, 0x01, 0x00, 0x01, 0x00, 0x05, 0x00};
    Bytes flood;
    for (size_t i = 0; i < kHeaders; ++i)
        flood.insert(flood.end(), header.begin(), header.end());
    {
        RawClient raw(hub.host());
        raw.send_bytes(flood);
        raw.send_request(0xCA);
        const auto answer = raw.next_frame(10s);
        ASSERT_TRUE(answer.has_value());
        EXPECT_EQ((*answer)[3], 0xCA) << "a request after the flood is still answered";
    }
    ASSERT_TRUE(hub.wait_for_log("client left"));
    ASSERT_TRUE(hub.wait_for_log("bad input in the last")) << hub.log();
    const std::string log = hub.log();
    EXPECT_LT(count_lines_with(log, ""), 60U) << log.substr(0, 4000);
    // Lines one by one first, then summaries, and together they count everything.
    const size_t single = count_lines_with(log, "dropped a frame header with code 01 and length 5");
    EXPECT_GT(single, 0U);
    EXPECT_EQ(single + counted_in(log, "headers shorter than a header"), kHeaders) << log;
    EXPECT_EQ(counted_in(log, "bytes that start no request frame"), 5 * kHeaders) << log;
    EXPECT_NE(log.find("(last: "), std::string::npos) << "a summary quotes the last piece";
}

TEST(HubLogging, UnreadStandardErrorHoldsUpNoClient) {
    int pipe_ends[2];
    ASSERT_EQ(::pipe2(pipe_ends, O_CLOEXEC), 0);
    ::fcntl(pipe_ends[1], F_SETPIPE_SZ, 4096);
    auto hub = std::make_unique<CustomHub>("127.71.4.1", pipe_ends[1]);
    ::close(pipe_ends[1]);

    // Enough connections, each logged when it comes and goes, to fill the pipe many times.
    for (int i = 0; i < 100; ++i) {
        RawClient raw(hub->host);
        raw.send_bytes({'x'});
        raw.send_request(0xCA);
        ASSERT_TRUE(raw.next_frame(5s).has_value()) << "connection " << i;
    }
    // A client that streams (and so is logged) still gets its answers.
    TavroClient* client = qelta_open(hub->host.c_str());
    ASSERT_NE(client, nullptr) << last_error();
    EXPECT_TRUE(qelta_start_stop_stream(client, 1)) << last_error();
    Config config{};
    EXPECT_TRUE(qelta_get_config(client, &config)) << last_error();
    EXPECT_TRUE(qelta_start_stop_stream(client, 0)) << last_error();
    qelta_close(client);

    // Thousands more lines than the log keeps waiting: the surplus is dropped and counted.
    for (int i = 0; i < 2500; ++i) {
        RawClient raw(hub->host);
        raw.send_request(0xCA);
        ASSERT_TRUE(raw.next_frame(5s).has_value()) << "connection " << i;
    }
    std::string seen;
    std::thread reader([&] {
        char buffer[65536];
        for (ssize_t got; (got = ::read(pipe_ends[0], buffer, sizeof buffer)) > 0;)
            seen.append(buffer, static_cast<size_t>(got));
    });
    EXPECT_EQ(hub->stop(), 0);
    hub.reset();
    reader.join();
    ::close(pipe_ends[0]);
    const std::regex dropped("qelta-hub: ([0-9]+) log lines dropped: standard error was not read");
    std::smatch found;
    ASSERT_TRUE(std::regex_search(seen, found, dropped)) << seen.substr(0, 2000);
    EXPECT_GT(std::stoull(found[1]), 0U);
}

TEST(HubLogging, DescriptorShortageIsLoggedOnceAndWaitedOut) {
    const std::string log_path = "/tmp/qelta-hub-log-" + std::to_string(::getpid()) + "-limit";
    const int log_fd = ::open(log_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(log_fd, 0);
    CustomHub hub("127.71.5.1", log_fd, 24);
    ::close(log_fd);

    // One connection served first, while descriptors are plenty: sanitizer builds need some for
    // their first checks. Then more connections than the hub has descriptors for.
    std::vector<std::unique_ptr<RawClient>> clients;
    clients.push_back(std::make_unique<RawClient>(hub.host));
    clients.back()->send_request(0xCA);
    ASSERT_TRUE(clients.back()->next_frame(5s).has_value());
    for (int i = 1; i < 40; ++i)
        clients.push_back(std::make_unique<RawClient>(hub.host));
    std::this_thread::sleep_for(1s);
    const std::string during = read_file(log_path);
    EXPECT_EQ(count_lines_with(during, "accept failed: Too many open files"), 1U)
        << during.substr(0, 2000);
    EXPECT_LT(count_lines_with(during, ""), 60U);

    // Once descriptors are free again, the waiting connections are served.
    clients.resize(10);
    for (auto& client : clients) {
        client->send_request(0xCA);
        ASSERT_TRUE(client->next_frame(5s).has_value()) << read_file(log_path);
    }
    clients.clear();
    const auto deadline = Clock::now() + 5s;
    while (read_file(log_path).find("accepting again after") == std::string::npos &&
           Clock::now() < deadline)
        std::this_thread::sleep_for(10ms);
    EXPECT_NE(read_file(log_path).find("accepting again after"), std::string::npos);
    TavroClient* client = qelta_open(hub.host.c_str());
    ASSERT_NE(client, nullptr) << last_error();
    Config config{};
    EXPECT_TRUE(qelta_get_config(client, &config)) << last_error();
    qelta_close(client);
    std::remove(log_path.c_str());
}

// Every line of the log starts with the time of its event, in the form --log-time asks for.
TEST(HubLogging, EveryLineStartsWithTheTimeOfItsEvent) {
    int address = 1;
    for (const LogTimeCase& c : kLogTimeCases) {
        const LogClocks before = LogClocks::now();
        HubProcess hub("127.175.7." + std::to_string(address++), c.options);
        {
            RawClient client(hub.host());
            client.send_request(0xCA);
            ASSERT_TRUE(client.next_frame().has_value());
        }
        ASSERT_TRUE(hub.wait_for_log("client left")) << hub.log();
        const Outcome stopped = hub.stop(SIGTERM);
        const LogClocks after = LogClocks::now();
        EXPECT_EQ(count_lines_with(stopped.err, "connected"), 1U) << stopped.err;
        EXPECT_EQ(count_lines_with(stopped.err, "stopping on signal 15"), 1U) << stopped.err;
        EXPECT_EQ(log_stamp_problem(stopped.err, c.log_time, "qelta-hub", before, after), "")
            << c.log_time << ":\n"
            << stopped.err;
    }
    const Outcome refused = run_hub_to_exit({"127.175.7.9", "--log-time", "local"});
    EXPECT_EQ(refused.status, 2);
    EXPECT_NE(refused.err.find("--log-time: local not in {utc,monotonic,none}"), std::string::npos)
        << refused.err;
}
