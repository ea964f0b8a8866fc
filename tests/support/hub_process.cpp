/*
 * Runs qelta-hub as a child whose outputs go to files in a temporary folder, and watches those
 * files to learn when it is ready. The constructors and restart go through start, which either
 * leaves a running hub with its pid and folder set, or clears both and reports a taken port or
 * throws. stop ends the process and forgets the pid but keeps the folder, so the outputs stay
 * readable until restart or the destructor removes it.
 */
#include "support/hub_process.h"

#include "support/address_seed.h"

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <gtest/gtest.h>
#include <sstream>
#include <stdexcept>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace pelkqelta::test {
namespace {

using Clock = std::chrono::steady_clock;

std::string read_file(const std::string& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

std::string new_folder() {
    char path[] = "/tmp/qelta-hub-test-XXXXXX";
    // mkdtemp replaces the X's in place, so the path has to be a writable array.
    if (::mkdtemp(path) == nullptr) throw std::runtime_error("mkdtemp failed");
    return path;
}

int open_output(const std::string& path) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) throw std::runtime_error("cannot create " + path);
    return fd;
}

// Starts qelta-hub with its standard output and error going to files in `folder`.
pid_t spawn_hub(const std::vector<std::string>& arguments, const std::string& folder) {
    std::vector<std::string> argv = {QELTA_HUB_PATH};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    // An empty input, so the hub never reads from the terminal of the test run.
    const int in = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    const int out = open_output(folder + "/stdout");
    const int err = open_output(folder + "/stderr");
    const pid_t pid = start_program(argv, in, out, err);
    ::close(in);
    ::close(out);
    ::close(err);
    // The child has its own copies as descriptors 0 to 2, so the parent's can go.
    return pid;
}

Outcome outputs_of(const std::string& folder, int status) {
    return {status, read_file(folder + "/stdout"), read_file(folder + "/stderr")};
}

} // namespace

HubProcess::HubProcess(std::vector<std::string> hub_options, const std::string& network)
    : options(std::move(hub_options)) {
    uint32_t seed = address_seed();
    // Only a taken port leads to another attempt; other failures leave start as an exception. The
    // step to the next seed wraps modulo 2^32, which is well defined for uint32_t.
    for (int attempt = 0; attempt < 50; ++attempt, seed = seed * 1103515245U + 12345U) {
        // network.1.1 to network.254.254: never network.0.x, which tests use as an address
        // where nothing listens.
        address = network + "." + std::to_string(1 + seed % 254) + "." +
                  std::to_string(1 + (seed / 254) % 254);
        if (start()) return;
    }
    throw std::runtime_error("no free loopback address in " + network + " for qelta-hub");
}

HubProcess::HubProcess(std::string at, std::vector<std::string> hub_options)
    : options(std::move(hub_options)), address(std::move(at)) {
    if (!start()) throw std::runtime_error("qelta-hub: " + address + ":3000 is taken");
}

void HubProcess::restart() {
    kill();
    // Only after kill(), which still reads the output files from this folder.
    if (!folder.empty()) std::filesystem::remove_all(folder);
    folder.clear();
    const auto deadline = Clock::now() + 10s;
    // A taken port makes start return false with its new folder already removed, so each round
    // begins afresh.
    while (!start()) {
        if (Clock::now() >= deadline) throw std::runtime_error("cannot restart on " + address);
        std::this_thread::sleep_for(20ms);
    }
}

bool HubProcess::start() {
    folder = new_folder();
    // The caller's own ready file, when it names one, tells readiness as well as ours would.
    std::string ready_file = folder + "/ready";
    // The address comes first, then the caller's options.
    std::vector<std::string> arguments = {address};
    arguments.insert(arguments.end(), options.begin(), options.end());
    const auto named = std::find(options.begin(), options.end(), "--ready-file");
    if (named != options.end() && named + 1 != options.end()) {
        ready_file = *(named + 1);
    } else {
        arguments.insert(arguments.end(), {"--ready-file", ready_file});
    }
    pid = spawn_hub(arguments, folder);

    // Ready once the line is in the ready file and on standard output, which the hub writes
    // in that order.
    const std::string expected = "listening on " + address + ":3000\n";
    const auto deadline = Clock::now() + 10s;
    int wait_status = 0;
    pid_t ended = 0;
    while (Clock::now() < deadline && (ended = ::waitpid(pid, &wait_status, WNOHANG)) == 0) {
        // The ready file must hold the whole line, so a half-written one does not count. A ready
        // file named by the caller may still hold the same line from before a restart; standard
        // output is new with each start and shows that this process wrote it.
        if (read_file(ready_file) == expected &&
            read_file(folder + "/stdout").starts_with(expected)) {
            return true;
        }
        std::this_thread::sleep_for(2ms);
    }
    int status = -1;
    if (ended == pid) {
        // Without WUNTRACED, waitpid reports only children that have ended, so one that did not
        // exit was ended by a signal.
        status = WIFEXITED(wait_status) ? WEXITSTATUS(wait_status) : 128 + WTERMSIG(wait_status);
    } else {
        ::kill(pid, SIGKILL);
        status = wait_for_exit(pid, 5s);
    }
    pid = -1;
    // Read before the folder goes, since the error text decides between the two outcomes below.
    const Outcome failed = outputs_of(folder, status);
    std::filesystem::remove_all(folder);
    // When start throws in a constructor the destructor does not run, so the folder is cleaned up
    // here.
    folder.clear();
    if (failed.err.find("Address already in use") != std::string::npos) return false;
    throw std::runtime_error("qelta-hub on " + address + " did not get ready (status " +
                             std::to_string(failed.status) + "): " + failed.out + failed.err);
}

HubProcess::~HubProcess() {
    // A hub already ended through stop or kill has pid -1 and skips these checks, so a test may
    // end it with any status.
    if (pid > 0) {
        // Every hub of a test must end cleanly, without a sanitizer report.
        const Outcome result = stop(SIGTERM);
        EXPECT_EQ(result.status, 0) << result.err;
        EXPECT_EQ(result.err.find("runtime error"), std::string::npos) << result.err;
        EXPECT_EQ(result.err.find("Sanitizer"), std::string::npos) << result.err;
    }
    if (!folder.empty()) std::filesystem::remove_all(folder);
}

std::string HubProcess::log() const {
    return read_file(folder + "/stderr");
}

bool HubProcess::wait_for_log(const std::string& text, std::chrono::milliseconds limit) const {
    const auto deadline = Clock::now() + limit;
    while (Clock::now() < deadline) {
        if (log().find(text) != std::string::npos) return true;
        std::this_thread::sleep_for(10ms);
    }
    // One last look, for text written during the final sleep; with a limit of 0 it is the only
    // one.
    return log().find(text) != std::string::npos;
}

bool HubProcess::running() const {
    return pid > 0 && ::waitpid(pid, nullptr, WNOHANG) == 0;
}

Outcome HubProcess::stop(int signal, std::chrono::milliseconds limit) {
    int status = -1;
    if (pid > 0) {
        ::kill(pid, signal);
        status = wait_for_exit(pid, limit);
        // Once collected, the pid may be reused by another process and must not be signalled
        // again. A second stop just returns the outputs, with status -1.
        pid = -1;
    }
    return outputs_of(folder, status);
}

Outcome run_hub_to_exit(const std::vector<std::string>& arguments,
                        std::chrono::milliseconds limit) {
    std::vector<std::string> argv = {QELTA_HUB_PATH};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    // The hub gets an empty input, and a run past `limit` is reported with status -1, unlike in
    // stop, where a hub killed at the limit gives 137.
    return run_program(argv, "", limit);
}

} // namespace pelkqelta::test
