#include "tool_process.h"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace proxytest {
namespace {

using Clock = std::chrono::steady_clock;

std::string read_text(const std::string& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

std::string new_path() {
    char path[] = "/tmp/qelta-proxy-test-XXXXXX";
    const int fd = ::mkstemp(path);
    if (fd < 0) throw std::runtime_error("mkstemp failed");
    ::close(fd);
    return path;
}

pid_t spawn(const std::vector<std::string>& arguments, const std::string& out,
            const std::string& err) {
    std::vector<std::string> all = arguments;
    std::vector<char*> argv;
    for (std::string& argument : all)
        argv.push_back(argument.data());
    argv.push_back(nullptr);
    const pid_t pid = ::fork();
    if (pid < 0) throw std::runtime_error("fork failed");
    if (pid == 0) {
        const int out_fd = ::open(out.c_str(), O_WRONLY | O_TRUNC);
        const int err_fd = ::open(err.c_str(), O_WRONLY | O_TRUNC);
        const int null_fd = ::open("/dev/null", O_RDONLY);
        ::dup2(out_fd, STDOUT_FILENO);
        ::dup2(err_fd, STDERR_FILENO);
        ::dup2(null_fd, STDIN_FILENO);
        ::execv(argv[0], argv.data());
        ::_exit(127);
    }
    return pid;
}

int decode(int wait_status) {
    if (WIFEXITED(wait_status)) return WEXITSTATUS(wait_status);
    if (WIFSIGNALED(wait_status)) return 128 + WTERMSIG(wait_status);
    return -1;
}

int reap(pid_t pid, std::chrono::milliseconds limit) {
    const auto deadline = Clock::now() + limit;
    int wait_status = 0;
    for (;;) {
        const pid_t done = ::waitpid(pid, &wait_status, WNOHANG);
        if (done == pid) return decode(wait_status);
        if (done < 0) return -1;
        if (Clock::now() >= deadline) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, &wait_status, 0);
            return decode(wait_status);
        }
        std::this_thread::sleep_for(2ms);
    }
}

bool wait_for(const std::string& path, const std::string& text, std::chrono::milliseconds limit,
              const ToolProcess& process) {
    const auto deadline = Clock::now() + limit;
    while (Clock::now() < deadline) {
        if (read_text(path).find(text) != std::string::npos) return true;
        if (!process.running()) break;
        std::this_thread::sleep_for(2ms);
    }
    return read_text(path).find(text) != std::string::npos;
}

} // namespace

ToolProcess::ToolProcess(std::vector<std::string> argv)
    : out_path(new_path()), err_path(new_path()) {
    pid = spawn(argv, out_path, err_path);
}

ToolProcess::~ToolProcess() {
    if (pid > 0) stop(SIGTERM);
    std::remove(out_path.c_str());
    std::remove(err_path.c_str());
}

bool ToolProcess::wait_for_out(const std::string& text, std::chrono::milliseconds limit) const {
    return wait_for(out_path, text, limit, *this);
}

bool ToolProcess::wait_for_err(const std::string& text, std::chrono::milliseconds limit) const {
    return wait_for(err_path, text, limit, *this);
}

std::string ToolProcess::out() const {
    return read_text(out_path);
}
std::string ToolProcess::err() const {
    return read_text(err_path);
}

bool ToolProcess::running() const {
    if (pid <= 0 || exited) return false;
    int wait_status = 0;
    if (::waitpid(pid, &wait_status, WNOHANG) != pid) return true;
    exited = true;
    exit_status = decode(wait_status);
    return false;
}

Exit ToolProcess::stop(int signal, std::chrono::milliseconds limit) {
    Exit result;
    if (pid > 0) {
        if (running()) {
            ::kill(pid, signal);
            result.status = reap(pid, limit);
        } else {
            result.status = exit_status;
        }
        pid = -1;
    }
    result.out = out();
    result.err = err();
    return result;
}

Exit run_to_exit(const std::vector<std::string>& argv, std::chrono::milliseconds limit) {
    const std::string out = new_path(), err = new_path();
    Exit result;
    result.status = reap(spawn(argv, out, err), limit);
    result.out = read_text(out);
    result.err = read_text(err);
    std::remove(out.c_str());
    std::remove(err.c_str());
    return result;
}

} // namespace proxytest
