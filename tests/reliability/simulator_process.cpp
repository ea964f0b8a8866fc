/*
 * Spawns the simulator program and learns that it is ready from a file the child writes: the
 * constructor polls that file and, if the child exits or never reports, reaps it and tries another
 * address. From then on pid carries the state: a positive value means a child that still has to be
 * reaped, -1 means none. stop() and the destructor both rely on that.
 */
#include "simulator_process.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <fstream>
#include <spawn.h>
#include <stdexcept>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

extern char** environ;

namespace pelktest {
namespace {

// A missing or still empty file makes getline fail, so the answer stays false until the line has
// been written.
bool listening(const std::string& ready_file) {
    std::ifstream in(ready_file);
    std::string line;
    return std::getline(in, line) && line.rfind("listening on ", 0) == 0;
}

} // namespace

SimulatorProcess::SimulatorProcess(const std::vector<std::string>& arguments) {
    // Addresses 127.99.x.y, starting from one chosen by the process id so that parallel tests
    // rarely meet; a simulator that cannot bind its address ends at once and the next is tried.
    const unsigned seed = static_cast<unsigned>(::getpid());
    for (unsigned attempt = 0; attempt < 20; ++attempt) {
        const unsigned n = seed * 7 + attempt * 104729U;
        address = "127.99." + std::to_string(1 + n % 250) + "." + std::to_string(1 + n / 250 % 250);
        const std::string ready_file =
            "/tmp/pelk-simulator-" + std::to_string(::getpid()) + "-" + std::to_string(attempt);
        // A file left by an earlier process with the same id would pass for this child's report.
        std::remove(ready_file.c_str());

        std::vector<std::string> words = {PELK_SIMULATOR_PROGRAM, address, "--quiet",
                                          "--ready-file", ready_file};
        words.insert(words.end(), arguments.begin(), arguments.end());
        std::vector<char*> argv;
        for (std::string& word : words)
            argv.push_back(word.data());
        argv.push_back(nullptr);
        if (::posix_spawn(&pid, PELK_SIMULATOR_PROGRAM, nullptr, nullptr, argv.data(), environ) !=
            0) {
            throw std::runtime_error("cannot start " PELK_SIMULATOR_PROGRAM);
        }
        bool reaped = false;
        // At least ten seconds of polling per address before the child is killed.
        for (int wait = 0; wait < 1000 && !reaped; ++wait) {
            if (listening(ready_file)) {
                std::remove(ready_file.c_str());
                return;
            }
            int status = 0;
            reaped = ::waitpid(pid, &status, WNOHANG) == pid; // it gave up on this address
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        std::remove(ready_file.c_str());
        if (!reaped) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
        }
        pid = -1;
    }
    throw std::runtime_error("the simulator did not start listening");
}

SimulatorProcess::~SimulatorProcess() {
    stop();
}

int SimulatorProcess::stop() {
    // Makes a second stop harmless, such as the destructor's after an explicit call.
    if (pid < 0) return 0;
    ::kill(pid, SIGTERM);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    pid = -1;
    // Death by a signal is reported as shells do it: SIGKILL (9) gives 137.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

} // namespace pelktest
