/*
 * Runs the hub executable as a child process and follows its start through a pipe. The constructor
 * tries one address after another until launch() reports a listening hub, while restart() repeats
 * launch() on the address it has. launch() judges the child by its first output: listening,
 * address taken, or an error it throws. `pid` ties the methods together, positive while there is a
 * child to stop and reap. Nothing locks it, so only one thread at a time may use a Simulator.
 */
#include "simulator.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <gtest/gtest.h>
#include <poll.h>
#include <stdexcept>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace cpptest {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Differs between tests and processes, so hubs of tests running in parallel rarely meet.
uint32_t address_seed() {
    std::string name = "cpp";
    if (const auto* info = ::testing::UnitTest::GetInstance()->current_test_info()) {
        name = std::string(info->test_suite_name()) + "." + info->name();
    }
    return static_cast<uint32_t>(std::hash<std::string>{}(name) ^
                                 (static_cast<uint64_t>(::getpid()) * 2654435761U));
}

// Reads what the hub prints until its "listening on" line, the end of its output, or `limit`.
std::string read_until_ready(int fd, std::chrono::milliseconds limit) {
    const auto deadline = Clock::now() + limit;
    std::string text;
    while (Clock::now() < deadline && text.find('\n') == std::string::npos) {
        pollfd wait{fd, POLLIN, 0};
        if (::poll(&wait, 1, 50) <= 0) continue;
        char buffer[256];
        const ssize_t got = ::read(fd, buffer, sizeof buffer);
        if (got <= 0) break;
        text.append(buffer, static_cast<size_t>(got));
    }
    return text;
}

// Reaps the child and returns its exit status, or 128 plus the signal that ended it: one still
// running at `limit` is killed with SIGKILL (9), which gives 137.
int wait_for_exit(pid_t pid, std::chrono::milliseconds limit) {
    const auto deadline = Clock::now() + limit;
    int status = 0;
    while (::waitpid(pid, &status, WNOHANG) == 0) {
        if (Clock::now() >= deadline) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, &status, 0);
            break;
        }
        std::this_thread::sleep_for(5ms);
    }
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    return WIFSIGNALED(status) ? 128 + WTERMSIG(status) : -1;
}

} // namespace

const char* simulator_path() {
    return QELTA_HUB_PATH;
}

Simulator::Simulator(std::vector<std::string> hub_arguments) : arguments(std::move(hub_arguments)) {
    uint32_t seed = address_seed();
    for (int attempt = 0; attempt < 50; ++attempt, seed = seed * 1103515245U + 12345U) {
        // Both octets stay within 1 to 254: seed 1000 gives 1 + 238 and 1 + 3, so 127.100.239.4.
        address = "127.100." + std::to_string(1 + seed % 254) + "." +
                  std::to_string(1 + (seed / 254) % 254);
        if (launch()) return;
    }
    throw std::runtime_error("no free 127.100.x.y address for qelta-hub");
}

Simulator::~Simulator() {
    if (pid <= 0) return;
    ::kill(pid, SIGTERM);
    EXPECT_EQ(wait_for_exit(pid, 10s), 0) << "qelta-hub on " << address;
}

void Simulator::kill() {
    // kill(2) with pid -1 would signal every process this user may signal, so a hub already
    // stopped has to return here.
    if (pid <= 0) return;
    ::kill(pid, SIGKILL);
    wait_for_exit(pid, 10s);
    pid = -1;
}

void Simulator::restart() {
    kill();
    // The address may still be held for a moment by the old process's sockets.
    const auto deadline = Clock::now() + 10s;
    while (!launch()) {
        if (Clock::now() >= deadline) throw std::runtime_error("cannot restart on " + address);
        std::this_thread::sleep_for(20ms);
    }
}

bool Simulator::launch() {
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe2 failed");
    std::vector<std::string> all = {QELTA_HUB_PATH, address, "--quiet"};
    all.insert(all.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv;
    for (std::string& argument : all)
        argv.push_back(argument.data());
    argv.push_back(nullptr);
    // argv is complete before the fork, so the child makes only system calls up to execv; if the
    // test process has other threads, the child may inherit their locks held.
    const pid_t child = ::fork();
    if (child < 0) throw std::runtime_error("fork failed");
    if (child == 0) {
        ::dup2(out[1], STDOUT_FILENO);
        ::dup2(out[1], STDERR_FILENO);
        ::execv(argv[0], argv.data());
        ::_exit(127);
    }
    ::close(out[1]);
    // With the parent's write end closed, a hub that dies early gives end of file here instead of
    // using up the 10 s.
    const std::string text = read_until_ready(out[0], 10s);
    ::close(out[0]);
    if (text.rfind("listening on " + address + ":3000", 0) == 0) {
        pid = child;
        return true;
    }
    const int status = wait_for_exit(child, 5s);
    // Only a taken address is worth another try: the constructor moves on to the next one,
    // restart() waits for the same one.
    if (text.find("in use") != std::string::npos) return false;
    throw std::runtime_error("qelta-hub did not start (status " + std::to_string(status) +
                             "): " + text);
}

} // namespace cpptest
