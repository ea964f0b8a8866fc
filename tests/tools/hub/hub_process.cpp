/*
 * Launches the hub with fork and exec, watches it through its standard output pipe and a temporary
 * log file, and offers a raw TCP client that cuts the byte stream into frames. Starting a hub is a
 * retry loop: pick an address, spawn, read one line, and move on to another address only if the
 * log shows that this one was taken. Ending it goes through reap(), which bounds the wait and
 * turns the wait status into one number. The raw client keeps received bytes between calls, so one
 * receive may feed several next_frame() calls. Timed waits work against a steady-clock deadline
 * fixed at entry.
 */
#include "hub_process.h"

#include "link/crc5.h"
#include "link/frame_format.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <functional>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sstream>
#include <stdexcept>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace hubtest {
namespace {

using Clock = std::chrono::steady_clock;

// A start point for the address search that differs between tests and processes, so that hubs
// of tests running in parallel rarely meet.
uint32_t address_seed() {
    std::string name = "hub";
    if (const auto* info = ::testing::UnitTest::GetInstance()->current_test_info()) {
        name = std::string(info->test_suite_name()) + "." + info->name();
    }
    // The name separates tests within one process and the pid separates processes running the same
    // test. The product is formed in 64 bits and the cast keeps the low 32.
    return static_cast<uint32_t>(std::hash<std::string>{}(name) ^
                                 (static_cast<uint64_t>(::getpid()) * 2654435761U));
}

// A file that cannot be opened reads as an empty string, not as an error.
std::string read_file(const std::string& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

int decode_status(int wait_status) {
    // Signal deaths are shifted past 128 as a shell does: SIGTERM, 15, becomes 143.
    if (WIFEXITED(wait_status)) return WEXITSTATUS(wait_status);
    if (WIFSIGNALED(wait_status)) return 128 + WTERMSIG(wait_status);
    return -1;
}

// Waits for `pid` to end; kills it after `limit`.
int reap(pid_t pid, std::chrono::milliseconds limit) {
    const auto deadline = Clock::now() + limit;
    int wait_status = 0;
    for (;;) {
        // waitpid has no timeout of its own, so the child is polled without blocking. The poll
        // comes before the deadline test, so even a zero limit picks up a child that has already
        // ended.
        const pid_t done = ::waitpid(pid, &wait_status, WNOHANG);
        if (done == pid) return decode_status(wait_status);
        // There is no such child to wait for, for instance because it was already collected.
        if (done < 0) return -1;
        if (Clock::now() >= deadline) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, &wait_status, 0);
            // Usually 128 + 9 = 137, but a process that ended by itself just before the kill still
            // reports its own status.
            return decode_status(wait_status);
        }
        std::this_thread::sleep_for(5ms);
    }
}

std::string new_log_path() {
    // mkstemp fills in the X's and creates the file, which gives parallel tests separate logs. The
    // file has to exist already because spawn() opens it without O_CREAT; the caller removes it.
    char path[] = "/tmp/qelta-hub-test-XXXXXX";
    const int fd = ::mkstemp(path);
    if (fd < 0) throw std::runtime_error("mkstemp failed");
    ::close(fd);
    return path;
}

// Starts qelta-hub; its standard output goes to the returned pipe, standard error to `log`.
pid_t spawn(const std::vector<std::string>& arguments, const std::string& log, int& out_pipe) {
    int pipe_ends[2];
    // Both ends close on exec, but the copy that dup2 makes on standard output does not inherit
    // that flag and survives. With the parent's write end closed as well, the hub holds the last
    // one, so its exit shows up as end of file in read_line().
    if (::pipe2(pipe_ends, O_CLOEXEC) != 0) throw std::runtime_error("pipe2 failed");
    std::vector<std::string> all = {QELTA_HUB_PATH};
    all.insert(all.end(), arguments.begin(), arguments.end());
    // These pointers refer into `all`, which must not change from here on. The array is built
    // before the fork, so the child has nothing to allocate before execv.
    std::vector<char*> argv;
    for (std::string& argument : all)
        argv.push_back(argument.data());
    argv.push_back(nullptr);
    const pid_t pid = ::fork();
    if (pid < 0) throw std::runtime_error("fork failed");
    if (pid == 0) {
        const int log_fd = ::open(log.c_str(), O_WRONLY | O_TRUNC);
        ::dup2(pipe_ends[1], STDOUT_FILENO);
        if (log_fd >= 0) ::dup2(log_fd, STDERR_FILENO);
        ::execv(argv[0], argv.data());
        ::_exit(127);
    }
    ::close(pipe_ends[1]);
    out_pipe = pipe_ends[0];
    return pid;
}

// Reads one line from `fd` within `limit`; empty when the pipe closed first.
std::string read_line(int fd, std::chrono::milliseconds limit) {
    const auto deadline = Clock::now() + limit;
    std::string line;
    while (Clock::now() < deadline) {
        pollfd wait{fd, POLLIN, 0};
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        // The deadline can pass between the loop test and this call, and poll takes a negative
        // timeout as "wait forever", hence the clamp to 0.
        if (::poll(&wait, 1, static_cast<int>(std::max<int64_t>(left.count(), 0))) <= 0) continue;
        char c = 0;
        // Reading single bytes leaves whatever follows the newline in the pipe. On end of file or
        // timeout, the part of the line read so far is returned.
        if (::read(fd, &c, 1) != 1) return line;
        if (c == '\n') return line;
        line += c;
    }
    return line;
}

} // namespace

HubProcess::HubProcess(std::vector<std::string> arguments) {
    uint32_t seed = address_seed();
    // Unsigned arithmetic wraps, so each retry jumps to a distant seed instead of the neighbouring
    // address.
    for (int attempt = 0; attempt < 50; ++attempt, seed = seed * 1103515245U + 12345U) {
        // 127.77.1.1 to 127.77.254.254: apart from the scripted hubs' range in spirit, and
        // never 127.0.0.x.
        address = "127.77." + std::to_string(1 + seed % 254) + "." +
                  std::to_string(1 + (seed / 254) % 254);
        log_path = new_log_path();
        std::vector<std::string> all = {address};
        all.insert(all.end(), arguments.begin(), arguments.end());
        pid = spawn(all, log_path, stdout_pipe);
        const std::string line = read_line(stdout_pipe, 10s);
        // The pipe stays open after success: with its read end closed, a later write by the hub to
        // standard output would raise SIGPIPE.
        if (line == "listening on " + address + ":3000") return;
        const int status = reap(pid, 5s);
        pid = -1;
        ::close(stdout_pipe);
        stdout_pipe = -1;
        const std::string text = read_file(log_path);
        std::remove(log_path.c_str());
        // Only a taken address is worth another attempt; other failures are reported at once with
        // the status and both outputs.
        if (text.find("Address already in use") == std::string::npos) {
            throw std::runtime_error("qelta-hub did not start (status " + std::to_string(status) +
                                     "): " + line + text);
        }
    }
    throw std::runtime_error("no free loopback address for qelta-hub");
}

HubProcess::~HubProcess() {
    // After an explicit stop() the pid is -1 and these checks are skipped, leaving the test to
    // judge the HubExit it received.
    if (pid > 0) {
        // Every hub of a test must end cleanly, without a sanitizer report.
        const HubExit result = stop(SIGTERM);
        EXPECT_EQ(result.status, 0) << result.log;
        EXPECT_EQ(result.log.find("runtime error"), std::string::npos) << result.log;
        EXPECT_EQ(result.log.find("Sanitizer"), std::string::npos) << result.log;
    }
    if (stdout_pipe >= 0) ::close(stdout_pipe);
    // The log file lasts as long as the object, so log() still works after stop().
    std::remove(log_path.c_str());
}

std::string HubProcess::log() const {
    return read_file(log_path);
}

bool HubProcess::wait_for_log(const std::string& text, std::chrono::milliseconds limit) const {
    const auto deadline = Clock::now() + limit;
    while (Clock::now() < deadline) {
        if (log().find(text) != std::string::npos) return true;
        std::this_thread::sleep_for(10ms);
    }
    // One last look catches text written during the final sleep.
    return log().find(text) != std::string::npos;
}

bool HubProcess::running() const {
    return pid > 0 && ::waitpid(pid, nullptr, WNOHANG) == 0;
}

HubExit HubProcess::stop(int signal, std::chrono::milliseconds limit) {
    HubExit result;
    // The guard matters because kill() with pid -1 would signal every process the user may signal.
    // A second stop() returns status -1 together with the log.
    if (pid > 0) {
        ::kill(pid, signal);
        result.status = reap(pid, limit);
        pid = -1;
    }
    // Read after the process has ended, so its last lines are included.
    result.log = log();
    return result;
}

HubExit run_hub_to_exit(const std::vector<std::string>& arguments,
                        std::chrono::milliseconds limit) {
    const std::string log = new_log_path();
    int out = -1;
    const pid_t pid = spawn(arguments, log, out);
    HubExit result;
    result.status = reap(pid, limit);
    ::close(out);
    result.log = read_file(log);
    std::remove(log.c_str());
    return result;
}

Bytes request_frame(uint8_t code, const Bytes& payload, uint8_t sequence) {
    Bytes frame(pelkqelta::kHeaderSize);
    pelkqelta::build_request_header(frame.data(), sequence, code, payload.data(), payload.size());
    frame.insert(frame.end(), payload.begin(), payload.end());
    return frame;
}

bool check_value_ok(const Bytes& frame) {
    if (frame.size() < pelkqelta::kHeaderSize) return false;
    Bytes header(frame.begin(), frame.begin() + pelkqelta::kHeaderSize);
    // The check value is computed with its own byte set to zero, so that byte is cleared in a copy
    // and the frame stays as received.
    header[6] = 0;
    uint8_t reg = pelkqelta::crc5_update(pelkqelta::kCrc5Start, header.data(), header.size());
    // The register carries on from the header into the payload, as if both were one run of bytes.
    reg = pelkqelta::crc5_update(reg, frame.data() + pelkqelta::kHeaderSize,
                                 frame.size() - pelkqelta::kHeaderSize);
    return pelkqelta::crc5_finalize(reg) == frame[6];
}

RawClient::RawClient(const std::string& host) {
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in where{};
    where.sin_family = AF_INET;
    where.sin_port = htons(3000);
    ::inet_pton(AF_INET, host.c_str(), &where.sin_addr);
    if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&where), sizeof where) != 0) {
        throw std::runtime_error(std::string("raw client cannot connect: ") + std::strerror(errno));
    }
}

RawClient::~RawClient() {
    if (fd >= 0) ::close(fd);
}

void RawClient::send_bytes(const Bytes& bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
        // MSG_NOSIGNAL turns a connection closed by the hub into an error that fails the test,
        // where SIGPIPE would kill the whole test process. The loop resumes after partial sends.
        const ssize_t sent = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (sent <= 0) {
            ADD_FAILURE() << "raw client send failed: " << std::strerror(errno);
            return;
        }
        done += static_cast<size_t>(sent);
    }
}

void RawClient::send_request(uint8_t code, const Bytes& payload) {
    send_bytes(request_frame(code, payload, sequence));
    // Sequence numbers have seven bits: after 127 comes 0.
    sequence = static_cast<uint8_t>((sequence + 1) & 0x7F);
}

std::optional<Bytes> RawClient::next_frame(std::chrono::milliseconds limit) {
    const auto deadline = Clock::now() + limit;
    for (;;) {
        // Buffered bytes are examined before the socket, so complete frames are still handed out
        // after the connection has ended or with a limit of zero.
        if (pending.size() >= pelkqelta::kHeaderSize) {
            if (pending[0] != pelkqelta::kResponseStart0 ||
                pending[1] != pelkqelta::kResponseStart1) {
                ADD_FAILURE() << "hub bytes do not start a frame: " << int{pending[0]} << " "
                              << int{pending[1]};
                pending.clear();
                return std::nullopt;
            }
            // The length is big-endian and counts the header too: bytes 0x01 0x2C mean 300 bytes
            // in all.
            const size_t length = (size_t{pending[4]} << 8) | pending[5];
            // A length below the header size could not be right, and a zero would erase nothing,
            // yielding empty frames from the same bytes again and again.
            if (length < pelkqelta::kHeaderSize) {
                ADD_FAILURE() << "hub frame with length " << length;
                pending.clear();
                return std::nullopt;
            }
            if (pending.size() >= length) {
                Bytes frame(pending.begin(), pending.begin() + static_cast<ptrdiff_t>(length));
                pending.erase(pending.begin(), pending.begin() + static_cast<ptrdiff_t>(length));
                // A wrong check value fails the test but the frame is still returned, so the
                // caller can go on inspecting it.
                EXPECT_TRUE(check_value_ok(frame)) << "code " << int{frame[3]};
                return frame;
            }
        }
        if (ended) return std::nullopt;
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0) return std::nullopt;
        pollfd wait{fd, POLLIN, 0};
        // A timeout or an interrupted poll goes round again, where the deadline decides.
        if (::poll(&wait, 1, static_cast<int>(left.count())) <= 0) continue;
        uint8_t buffer[65536];
        const ssize_t received = ::recv(fd, buffer, sizeof buffer, 0);
        if (received <= 0) {
            end_errno = received < 0 ? errno : 0;
            ended = true;
            continue;
        }
        largest = std::max(largest, static_cast<size_t>(received));
        pending.insert(pending.end(), buffer, buffer + received);
    }
}

std::optional<Bytes> RawClient::next_frame_with_code(uint8_t code,
                                                     std::chrono::milliseconds limit) {
    const auto deadline = Clock::now() + limit;
    while (Clock::now() < deadline) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        // The limit covers the whole search, so each call gets only the time that is left. Frames
        // with other codes are discarded, though next_frame() has still checked them.
        std::optional<Bytes> frame = next_frame(left);
        if (!frame) return std::nullopt;
        if ((*frame)[3] == code) return frame;
    }
    return std::nullopt;
}

bool RawClient::wait_for_end(std::chrono::milliseconds limit) {
    const auto deadline = Clock::now() + limit;
    while (!ended && Clock::now() < deadline) {
        pollfd wait{fd, POLLIN, 0};
        // Short slices of 20 ms bring the loop back to its deadline test.
        if (::poll(&wait, 1, 20) <= 0) continue;
        uint8_t buffer[65536];
        // Bytes that arrive here are thrown away and never reach `pending`, so frames a test wants
        // must be read before waiting for the end.
        const ssize_t received = ::recv(fd, buffer, sizeof buffer, 0);
        if (received <= 0) {
            end_errno = received < 0 ? errno : 0;
            ended = true;
        }
    }
    return ended;
}

void RawClient::close_abruptly() {
    // Lingering switched on with a time of zero makes close() reset the connection instead of
    // closing it in order.
    const linger abort{1, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
    ::close(fd);
    // Keeps the destructor from closing a descriptor number that may since belong to something
    // else.
    fd = -1;
}

} // namespace hubtest
