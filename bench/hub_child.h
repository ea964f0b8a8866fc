// qelta-hub as a child process of a benchmark, on a given loopback address: started, restarted
// with other options, frozen and thawed, stopped.
#pragma once

#include <chrono>
#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <poll.h>
#include <stdexcept>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace pelkqelta::bench {

class HubChild {
  public:
    HubChild(std::string program, std::string address)
        : program_(std::move(program)), address_(std::move(address)) {}
    ~HubChild() { stop(); }
    HubChild(const HubChild&) = delete;
    HubChild& operator=(const HubChild&) = delete;

    const std::string& host() const { return address_; }

    // Starts the hub with `options` (stopping a running one first); returns once it listens.
    void start(const std::vector<std::string>& options) {
        stop();
        int out[2];
        if (::pipe(out) != 0) throw std::runtime_error("pipe failed");
        std::vector<std::string> words = {program_, "--quiet", address_};
        words.insert(words.end(), options.begin(), options.end());
        pid_ = ::fork();
        if (pid_ == 0) {
            ::dup2(out[1], STDOUT_FILENO);
            const int null = ::open("/dev/null", O_WRONLY);
            if (null >= 0) ::dup2(null, STDERR_FILENO);
            ::close(out[0]);
            ::close(out[1]);
            std::vector<char*> argv;
            for (auto& word : words)
                argv.push_back(word.data());
            argv.push_back(nullptr);
            ::execv(program_.c_str(), argv.data());
            ::_exit(127);
        }
        ::close(out[1]);
        std::string text;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (text.find('\n') == std::string::npos &&
               std::chrono::steady_clock::now() < deadline) {
            pollfd wait{out[0], POLLIN, 0};
            if (::poll(&wait, 1, 100) <= 0) continue;
            char buffer[256];
            const ssize_t got = ::read(out[0], buffer, sizeof buffer);
            if (got <= 0) break;
            text.append(buffer, static_cast<size_t>(got));
        }
        ::close(out[0]);
        if (text.find("listening on") == std::string::npos) {
            stop();
            throw std::runtime_error("qelta-hub did not start on " + address_ + ": " + text);
        }
    }
    // SIGSTOP / SIGCONT: the process stays, its sockets stay open, nothing is answered.
    void freeze() { signal(SIGSTOP); }
    void thaw() { signal(SIGCONT); }
    // Ends the hub (SIGCONT first, in case it is frozen, then SIGTERM) and reaps it.
    void stop() {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGCONT);
        ::kill(pid_, SIGTERM);
        int status = 0;
        for (int i = 0; i < 500 && ::waitpid(pid_, &status, WNOHANG) == 0; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        if (::waitpid(pid_, &status, WNOHANG) == 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, &status, 0);
        }
        pid_ = -1;
    }

  private:
    void signal(int number) {
        if (pid_ > 0) ::kill(pid_, number);
    }

    std::string program_;
    std::string address_;
    pid_t pid_ = -1;
};

} // namespace pelkqelta::bench
