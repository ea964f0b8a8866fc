/*
 * Runs a program with its outputs sent to two files in a fresh temporary folder, so waiting for a
 * line means reading the file again every 2 ms. The child's end can be collected only once, by
 * running() or by stop(), and the members record which has happened. The folder lasts until
 * destruction, so the outputs stay readable after a stop.
 */
#include "tool_process.h"

#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace pelkqelta::test::proxy {
namespace {

using Clock = std::chrono::steady_clock;

std::string read_text(const std::string& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Follows the shell's convention for signals: an exit code is kept as it is, while an end by
// SIGKILL (9) gives 137.
int status_of(int wait_status) {
    if (WIFEXITED(wait_status)) return WEXITSTATUS(wait_status);
    if (WIFSIGNALED(wait_status)) return 128 + WTERMSIG(wait_status);
    return -1;
}

} // namespace

ToolProcess::ToolProcess(const std::vector<std::string>& argv) {
    // A writable array, because mkdtemp replaces the X's in place.
    char pattern[] = "/tmp/qelta-proxy-test-XXXXXX";
    if (::mkdtemp(pattern) == nullptr) throw std::runtime_error("mkdtemp failed");
    folder = pattern;
    const int in = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    const int out = ::open((folder + "/out").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    const int err = ::open((folder + "/err").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    pid = pelkqelta::test::start_program(argv, in, out, err);
    ::close(in);
    ::close(out);
    ::close(err);
}

ToolProcess::~ToolProcess() {
    if (pid > 0) stop(SIGTERM);
    std::filesystem::remove_all(folder);
}

bool ToolProcess::wait_for_out(const std::string& text, std::chrono::milliseconds limit) const {
    const auto deadline = Clock::now() + limit;
    while (Clock::now() < deadline && running() && out().find(text) == std::string::npos)
        std::this_thread::sleep_for(2ms);
    // Reads once more after the loop, so text printed just before the program ended still counts.
    return out().find(text) != std::string::npos;
}

bool ToolProcess::wait_for_err(const std::string& text, std::chrono::milliseconds limit) const {
    const auto deadline = Clock::now() + limit;
    while (Clock::now() < deadline && running() && err().find(text) == std::string::npos)
        std::this_thread::sleep_for(2ms);
    return err().find(text) != std::string::npos;
}

std::string ToolProcess::out() const {
    return read_text(folder + "/out");
}
std::string ToolProcess::err() const {
    return read_text(folder + "/err");
}

bool ToolProcess::running() const {
    if (pid <= 0 || exited) return false;
    int wait_status = 0;
    // With WNOHANG, waitpid returns 0 while the child runs and its pid once it has ended. That
    // also reaps it, so the status is saved here for stop().
    if (::waitpid(pid, &wait_status, WNOHANG) != pid) return true;
    exited = true;
    exit_status = status_of(wait_status);
    return false;
}

Outcome ToolProcess::stop(int signal, std::chrono::milliseconds limit) {
    Outcome result;
    if (pid > 0) {
        if (running()) {
            ::kill(pid, signal);
            result.status = pelkqelta::test::wait_for_exit(pid, limit);
        } else {
            result.status = exit_status;
        }
        // Keeps a later stop() or the destructor from signalling a pid that the system may have
        // reused.
        pid = -1;
    }
    result.out = out();
    result.err = err();
    return result;
}

} // namespace pelkqelta::test::proxy
