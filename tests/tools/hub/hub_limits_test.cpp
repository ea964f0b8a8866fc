// What clients can hold of the simulator: a client that sends and never reads holds a bounded
// amount of its memory and stops costing it once gone; past --max-connections a newcomer is
// closed at once while the clients served keep working; connections idle for --idle-timeout,
// or not reading for as long, are closed.
#include "link/commands.h"
#include "open_handle.h"
#include "pelkqelta.h"
#include "support/hub_process.h"
#include "support/raw_client.h"

#include <chrono>
#include <dirent.h>
#include <fstream>
#include <gtest/gtest.h>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

using namespace pelkqelta::test::hub;
using namespace pelkqelta::test;

namespace {

using Clock = std::chrono::steady_clock;

// The thread sanitizer's shadow memory makes every resident byte of the hub cost several.
#if defined(__SANITIZE_THREAD__)
constexpr long kMemoryScale = 4;
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
constexpr long kMemoryScale = 4;
#else
constexpr long kMemoryScale = 1;
#endif
#else
constexpr long kMemoryScale = 1;
#endif

std::string file_text(const std::string& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// The process id of this process's child that listens on `address`.
pid_t hub_pid(const std::string& address) {
    DIR* tasks = ::opendir("/proc/self/task");
    pid_t found = -1;
    while (dirent* task = tasks != nullptr ? ::readdir(tasks) : nullptr) {
        if (task->d_name[0] == '.') continue;
        std::istringstream children(
            file_text(std::string("/proc/self/task/") + task->d_name + "/children"));
        for (pid_t child = 0; children >> child;) {
            std::string command = file_text("/proc/" + std::to_string(child) + "/cmdline");
            for (char& c : command)
                if (c == '\0') c = ' ';
            // Each argument ends with a NUL, so the address, as one, has a space either side.
            if (command.find(" " + address + " ") != std::string::npos) found = child;
        }
    }
    if (tasks != nullptr) ::closedir(tasks);
    return found;
}

// Resident memory in KiB, and processor time in clock ticks, of process `pid`.
long resident_kib(pid_t pid) {
    std::istringstream status(file_text("/proc/" + std::to_string(pid) + "/status"));
    for (std::string line; std::getline(status, line);)
        if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
    return -1;
}
long cpu_ticks(pid_t pid) {
    const std::string stat = file_text("/proc/" + std::to_string(pid) + "/stat");
    std::istringstream fields(stat.substr(stat.rfind(')') + 2));
    std::string field;
    long utime = 0;
    long stime = 0;
    for (int n = 3; fields >> field; ++n) {
        if (n == 14) utime = std::stol(field);
        if (n == 15) {
            stime = std::stol(field);
            break;
        }
    }
    return utime + stime;
}

size_t count_of(const std::string& text, const std::string& part) {
    size_t count = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
        ++count;
    return count;
}

// Waits until the hub's log holds `part` at least `count` times.
bool wait_for_count(const HubProcess& hub, const std::string& part, size_t count,
                    std::chrono::milliseconds limit = 5s) {
    const auto deadline = Clock::now() + limit;
    while (count_of(hub.log(), part) < count) {
        if (Clock::now() >= deadline) return false;
        std::this_thread::sleep_for(20ms);
    }
    return true;
}

// `size` bytes of requests with `code` (65 KB of get-sensor-info requests ask for answers many
// times their size), sequence numbers counting up from 0.
Bytes request_flood(uint8_t code = pelkqelta::CMD_GET_SENSOR_INFO, size_t size = 65000) {
    Bytes flood;
    uint8_t sequence = 0;
    while (flood.size() < size) {
        const Bytes one = request_frame(code, {}, sequence);
        sequence = static_cast<uint8_t>((sequence + 1) & 0x7F);
        flood.insert(flood.end(), one.begin(), one.end());
    }
    return flood;
}

bool get_config_works(const char* host) {
    Handle handle(host);
    Config config{};
    return handle.client != nullptr && qelta_get_config(handle.client, &config);
}

} // namespace

TEST(HubLimits, ClientsThatSendAndNeverReadHoldBoundedMemoryAndCostNothingOnceGone) {
    const std::string address = "127.174.1.1";
    HubProcess hub(address, {"--quiet"});
    const pid_t pid = hub_pid(address);
    ASSERT_GT(pid, 0);
    const long before = resident_kib(pid);
    constexpr int kFlooders = 60;
    const Bytes flood = request_flood();
    {
        std::vector<std::unique_ptr<RawClient>> flooders;
        for (int i = 0; i < kFlooders; ++i) {
            flooders.push_back(std::make_unique<RawClient>(hub.host()));
            flooders.back()->send_bytes(flood);
        }
        // Answered in full, the floods come to about 3 MB each.
        std::this_thread::sleep_for(1s);
        const long held = resident_kib(pid) - before;
        EXPECT_LT(held, 48 * 1024 * kMemoryScale) << "KiB held for " << kFlooders << " clients";
        // Another client is served as usual meanwhile.
        const auto asked = Clock::now();
        EXPECT_TRUE(get_config_works(hub.host())) << qelta_getlasterror();
        EXPECT_LT(Clock::now() - asked, 1s);
    } // the flooders close without reading
    std::this_thread::sleep_for(500ms);
    const long ticks = cpu_ticks(pid);
    std::this_thread::sleep_for(1s);
    EXPECT_LE(cpu_ticks(pid) - ticks, sysconf(_SC_CLK_TCK) / 20)
        << "processor time spent on clients that are gone";
}

TEST(HubLimits, PastMaxConnectionsANewcomerIsClosedAtOnceAndTheServedKeepWorking) {
    HubProcess hub("127.174.2.1", {"--max-connections", "4"});
    std::vector<std::unique_ptr<RawClient>> idle;
    for (int i = 0; i < 3; ++i)
        idle.push_back(std::make_unique<RawClient>(hub.host()));
    ASSERT_TRUE(wait_for_count(hub, ": connected", 3)) << hub.log();
    Handle good(hub.host());
    ASSERT_NE(good.client, nullptr);
    ASSERT_TRUE(wait_for_count(hub, ": connected", 4)) << hub.log();

    for (int i = 0; i < 3; ++i) {
        RawClient newcomer(hub.host());
        const auto connected = Clock::now();
        EXPECT_TRUE(newcomer.wait_for_end(2s));
        EXPECT_LT(Clock::now() - connected, 1s);
    }
    Config config{};
    EXPECT_TRUE(qelta_get_config(good.client, &config)) << qelta_getlasterror();
    // One line for the first refusal of the run, not one per refusal. The log is written on a
    // thread of its own, so the line may come a moment after the connection was closed.
    EXPECT_TRUE(hub.wait_for_log("refused: 4 connections open (--max-connections)")) << hub.log();
    EXPECT_EQ(count_of(hub.log(), "refused: 4 connections open (--max-connections)"), 1U)
        << hub.log();

    // A place that comes free is given to the next client.
    idle.pop_back();
    ASSERT_TRUE(wait_for_count(hub, "client left", 1)) << hub.log();
    const auto deadline = Clock::now() + 3s;
    bool served = false;
    while (!served && Clock::now() < deadline) {
        RawClient next(hub.host());
        next.send_request(pelkqelta::CMD_HEARTBEAT);
        served = next.next_frame(500ms).has_value();
    }
    EXPECT_TRUE(served) << hub.log();
    EXPECT_TRUE(wait_for_count(hub, "refused 3 connections while at --max-connections", 1))
        << hub.log();
}

TEST(HubLimits, IdleAndNotReadingConnectionsAreClosedAfterTheIdleTimeout) {
    HubProcess hub("127.174.3.1", {"--idle-timeout", "1", "--stream", "0:0"});
    RawClient idle(hub.host());
    RawClient flooder(hub.host());
    flooder.send_bytes(request_flood());
    flooder.send_bytes(request_flood());
    // Streaming to a client that reads is no idleness, though the client sends nothing more.
    RawClient streaming(hub.host());
    streaming.send_request(pelkqelta::CMD_START_STOP_STREAM, {0x01});
    const auto began = Clock::now();
    EXPECT_TRUE(idle.wait_for_end(3s));
    EXPECT_GE(Clock::now() - began, 900ms);
    EXPECT_TRUE(hub.wait_for_log("idle for 1 s: closing")) << hub.log();
    EXPECT_TRUE(hub.wait_for_log("not reading for 1 s: closing")) << hub.log();
    while (Clock::now() - began < 2500ms)
        ASSERT_TRUE(streaming.next_frame(500ms).has_value()) << hub.log();
    EXPECT_TRUE(get_config_works(hub.host())) << qelta_getlasterror();
}

// Answers that pile up stop the parsing and the reading; once the client reads, every request is
// answered, once and in order, also when the answers wait for --delay.
TEST(HubLimits, AnswersThatPileUpAreAllSentInOrderOnceTheClientReads) {
    struct Case {
        const char* address;
        std::vector<std::string> options;
        uint8_t code;
        size_t flood_size;
    };
    const Case cases[] = {
        {"127.174.4.1", {}, pelkqelta::CMD_GET_SENSOR_INFO, 65000},
        {"127.174.4.2", {"--delay", "200"}, pelkqelta::CMD_HEARTBEAT, 200000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.address);
        HubProcess hub(c.address, c.options);
        RawClient client(hub.host());
        const Bytes flood = request_flood(c.code, c.flood_size);
        client.send_bytes(flood);
        const size_t asked = flood.size() / 7; // each request is a bare header
        std::this_thread::sleep_for(300ms);    // answers pile up unread
        for (size_t n = 0; n < asked; ++n) {
            const auto answer = client.next_frame(3s);
            ASSERT_TRUE(answer.has_value()) << "answer " << n << " of " << asked;
            ASSERT_EQ((*answer)[3], c.code) << "answer " << n;
            ASSERT_EQ((*answer)[2], n & 0x7F) << "answer " << n;
        }
        EXPECT_FALSE(client.next_frame(300ms).has_value());
        EXPECT_EQ(hub.log().find("bad input"), std::string::npos) << hub.log();
    }
}
