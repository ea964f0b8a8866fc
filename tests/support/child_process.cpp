/*
 * Starts programs with posix_spawn and collects how they ended. start_program only launches the
 * child; run_program builds on it, feeding the input and draining both outputs through pipes in
 * one poll loop before it collects the status. wait_for_exit serves children started in the
 * background. Both ways of waiting turn the raw wait status into a number through exit_status.
 */
#include "support/child_process.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdexcept>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

extern char** environ;

namespace pelkqelta::test {

namespace {

using Clock = std::chrono::steady_clock;

struct Pipe {
    int read_end = -1;
    int write_end = -1;
    Pipe() {
        int fds[2];
        // Close-on-exec keeps the parent's ends out of the child: one that held the write end of
        // its own input would never see that input end.
        if (pipe2(fds, O_CLOEXEC) != 0)
            throw std::runtime_error(std::string("pipe2: ") + std::strerror(errno));
        read_end = fds[0];
        write_end = fds[1];
    }
};

int exit_status(int wait_status) {
    if (WIFEXITED(wait_status)) return WEXITSTATUS(wait_status);
    // A child ended by SIGKILL (9) gives 137.
    if (WIFSIGNALED(wait_status)) return 128 + WTERMSIG(wait_status);
    return -1;
}

} // namespace

pid_t start_program(const std::vector<std::string>& argv, int in, int out, int err) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in, 0);
    posix_spawn_file_actions_adddup2(&actions, out, 1);
    posix_spawn_file_actions_adddup2(&actions, err, 2);
    std::vector<char*> args;
    for (const auto& arg : argv)
        args.push_back(const_cast<char*>(arg.c_str()));
    // The pointers borrow the strings of argv, which outlive the call; the null marks the end of
    // the list.
    args.push_back(nullptr);
    pid_t pid = -1;
    // The error number is the return value, not errno. argv[0] is taken as a path, without a
    // search of PATH.
    const int failed = posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (failed != 0)
        throw std::runtime_error("posix_spawn " + argv[0] + ": " + std::strerror(failed));
    return pid;
}

int wait_for_exit(pid_t pid, std::chrono::milliseconds limit) {
    const auto deadline = Clock::now() + limit;
    int wait_status = 0;
    for (;;) {
        const pid_t done = ::waitpid(pid, &wait_status, WNOHANG);
        if (done == pid) return exit_status(wait_status);
        if (done < 0) return -1;
        // Checked after waitpid, so a child that has already ended keeps its own status even with
        // a limit of 0.
        if (Clock::now() >= deadline) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, &wait_status, 0);
            return exit_status(wait_status);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

Outcome run_program(const std::vector<std::string>& argv, const std::string& input,
                    std::chrono::milliseconds limit) {
    Pipe in, out, err;
    const pid_t pid = start_program(argv, in.read_end, out.write_end, err.write_end);
    // While the parent still held a write end of an output, reading that output would never reach
    // its end.
    close(in.read_end);
    close(out.write_end);
    close(err.write_end);

    Outcome outcome;
    size_t written = 0;
    if (input.empty()) {
        close(in.write_end);
        in.write_end = -1;
    }
    const auto deadline = Clock::now() + limit;
    bool timed_out = false;
    while (out.read_end >= 0 || err.read_end >= 0) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0) {
            timed_out = true;
            break;
        }
        // poll ignores negative descriptors and reports no events for them, so a finished stream
        // stays in its slot as -1.
        pollfd fds[3] = {
            {out.read_end, POLLIN, 0}, {err.read_end, POLLIN, 0}, {in.write_end, POLLOUT, 0}};
        if (poll(fds, 3, static_cast<int>(left)) < 0 && errno != EINTR) break;
        if (fds[2].revents != 0) {
            const ssize_t sent =
                write(in.write_end, input.data() + written, input.size() - written);
            // A pipe may take only part of the input; the next round goes on from `written`.
            // Closing after the last byte gives the child its end of input.
            if (sent > 0) written += static_cast<size_t>(sent);
            if (sent <= 0 || written == input.size()) {
                close(in.write_end);
                in.write_end = -1;
            }
        }
        for (int i = 0; i < 2; ++i) {
            if (fds[i].revents == 0) continue;
            int& fd = i == 0 ? out.read_end : err.read_end;
            char chunk[65536];
            const ssize_t got = read(fd, chunk, sizeof chunk);
            if (got > 0) {
                (i == 0 ? outcome.out : outcome.err).append(chunk, static_cast<size_t>(got));
            } else {
                close(fd);
                fd = -1;
            }
        }
    }
    for (int fd : {in.write_end, out.read_end, err.read_end})
        if (fd >= 0) close(fd);
    // Killed before the blocking waitpid, which would otherwise last as long as the child does.
    if (timed_out) kill(pid, SIGKILL);
    int status = 0;
    waitpid(pid, &status, 0);
    outcome.status = timed_out ? -1 : exit_status(status);
    return outcome;
}

} // namespace pelkqelta::test
