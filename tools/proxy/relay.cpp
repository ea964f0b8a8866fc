#include "relay.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace pelkqelta::proxy {
namespace {

uint64_t now_ns() {
    timespec t{};
    ::clock_gettime(CLOCK_REALTIME, &t);
    return static_cast<uint64_t>(t.tv_sec) * 1000000000U + static_cast<uint64_t>(t.tv_nsec);
}

std::string endpoint(uint32_t address, uint16_t port) {
    const uint32_t network = htonl(address);
    char text[INET_ADDRSTRLEN] = "?";
    ::inet_ntop(AF_INET, &network, text, sizeof text);
    return std::string(text) + ":" + std::to_string(port);
}

// The pending error of a socket that reported one; a reset when it holds none.
int socket_error(int fd) {
    int error = 0;
    socklen_t size = sizeof error;
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size) != 0 || error == 0)
        error = ECONNRESET;
    return error;
}

// Closes with a reset instead of an orderly close, as the other side did.
void close_socket(int fd, bool reset) {
    if (fd < 0) return;
    if (reset) {
        const linger abort{1, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
    }
    ::close(fd);
}

} // namespace

Relay::Relay(int client_fd, int hub_fd, uint32_t client_ip, uint16_t port, uint32_t hub_ip,
             bool in_progress, CaptureQueue& queue)
    : client(client_fd), hub(hub_fd), client_address(client_ip), hub_address(hub_ip),
      client_port(port), connecting(in_progress), capture(queue) {}

Relay::~Relay() {
    close_socket(client, false);
    close_socket(hub, false);
}

std::string Relay::name() const {
    return endpoint(client_address, client_port) + " -> " + endpoint(hub_address, 3000);
}

short Relay::client_events() const {
    if (done) return 0;
    short events = 0;
    if (!connecting && !up.waiting() && !up.ended) events |= POLLIN;
    if (down.waiting()) events |= POLLOUT;
    return events;
}

short Relay::hub_events() const {
    if (done) return 0;
    if (connecting) return POLLOUT;
    short events = 0;
    if (!down.waiting() && !down.ended) events |= POLLIN;
    if (up.waiting()) events |= POLLOUT;
    return events;
}

void Relay::end(const std::string& reason, bool reset_client, bool reset_hub) {
    if (done) return;
    done = true;
    if (!reason.empty()) why = name() + ": " + reason;
    reset_client_side = reset_client;
    reset_hub_side = reset_hub;
}

void Relay::end_by_reset(capture::Direction from, const std::string& reason) {
    const bool from_application = from == capture::Direction::to_hub;
    if (recorded && !done) capture.reset(capture_id, from, now_ns());
    end(std::string(from_application ? "the application" : "the hub") + " went away: " + reason,
        !from_application, from_application);
}

bool Relay::finish_connect() {
    int error = 0;
    socklen_t size = sizeof error;
    if (::getsockopt(hub, SOL_SOCKET, SO_ERROR, &error, &size) != 0) error = errno;
    if (error == EINPROGRESS || error == EALREADY) return true;
    if (error != 0) {
        unreachable = true;
        end("cannot connect to the hub " + endpoint(hub_address, 3000) + ": " +
                std::strerror(error),
            true, false);
        return false;
    }
    connecting = false;
    capture_id = capture.open_connection(client_address, client_port, hub_address, now_ns());
    recorded = true;
    return true;
}

bool Relay::push(int to, Pipe& pipe) {
    while (pipe.waiting()) {
        const ssize_t n =
            ::send(to, pipe.buffer.data() + pipe.sent, pipe.filled - pipe.sent, MSG_NOSIGNAL);
        if (n > 0) {
            pipe.sent += static_cast<size_t>(n);
        } else if (n < 0 && errno == EINTR) {
            continue;
        } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            return true; // the rest goes when poll says `to` has room
        } else {
            return false;
        }
    }
    pipe.sent = pipe.filled = 0;
    if (pipe.ended && !pipe.shut) {
        ::shutdown(to, SHUT_WR);
        pipe.shut = true;
    }
    return true;
}

bool Relay::forward(int from, int to, Pipe& pipe, capture::Direction direction) {
    ssize_t n;
    do {
        n = ::recv(from, pipe.buffer.data(), pipe.buffer.size(), 0);
    } while (n < 0 && errno == EINTR);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
    const bool from_application = direction == capture::Direction::to_hub;
    const capture::Direction back =
        from_application ? capture::Direction::from_hub : capture::Direction::to_hub;
    if (n < 0) { // a reset is passed on as a reset
        end_by_reset(direction, std::strerror(errno));
        return false;
    }
    if (n == 0) { // a half-close, passed on and recorded now
        pipe.ended = true;
        if (recorded) capture.close_half(capture_id, direction, now_ns());
        push(to, pipe); // nothing waits: passes the half-close on
        const Pipe& other = from_application ? down : up;
        if (other.ended) {
            end("", false, false);
            return false;
        }
        return true;
    }
    const uint64_t when = now_ns();
    pipe.filled = static_cast<size_t>(n);
    pipe.sent = 0;
    // Passed on first, recorded after: the recording adds nothing to the bytes' way.
    const bool passed = push(to, pipe);
    const int send_error = errno;
    capture.write(capture_id, direction, pipe.buffer.data(), static_cast<size_t>(n), when);
    pipe.tally.feed(pipe.buffer.data(), static_cast<size_t>(n));
    if (!passed) end_by_reset(back, std::strerror(send_error));
    return passed;
}

bool Relay::on_gone_while_waiting(short revents, int fd, const Pipe& waiting,
                                  capture::Direction from) {
    // A socket reports a reset or a hang-up whatever it is watched for, also while its own bytes
    // wait for the other side to take them (an application that never reads, a frozen hub): it
    // ends the relay now, since waiting for room would only see the report again and again.
    if ((revents & POLLERR) != 0) {
        end_by_reset(from, std::strerror(socket_error(fd)));
        return true;
    }
    if ((revents & POLLHUP) != 0 && waiting.waiting()) {
        end("", false, false);
        return true;
    }
    return false;
}

bool Relay::on_client(short revents) {
    if (done) return false;
    if (connecting && (revents & (POLLERR | POLLHUP)) != 0) { // gone before the hub answered
        end("", false, true);
        return false;
    }
    if (on_gone_while_waiting(revents, client, up, capture::Direction::to_hub)) return false;
    if ((revents & POLLOUT) != 0 && !push(client, down)) {
        end_by_reset(capture::Direction::to_hub, std::strerror(errno));
        return false;
    }
    if ((revents & (POLLIN | POLLHUP | POLLERR)) != 0 && !connecting && !up.waiting())
        return up.ended ? on_dead_socket(revents)
                        : forward(client, hub, up, capture::Direction::to_hub);
    return true;
}

bool Relay::on_hub(short revents) {
    if (done) return false;
    if (connecting) {
        if ((revents & (POLLOUT | POLLERR | POLLHUP)) == 0) return true;
        return finish_connect();
    }
    if (on_gone_while_waiting(revents, hub, down, capture::Direction::from_hub)) return false;
    if ((revents & POLLOUT) != 0 && !push(hub, up)) {
        end_by_reset(capture::Direction::from_hub, std::strerror(errno));
        return false;
    }
    if ((revents & (POLLIN | POLLHUP | POLLERR)) != 0 && !down.waiting())
        return down.ended ? on_dead_socket(revents)
                          : forward(hub, client, down, capture::Direction::from_hub);
    return true;
}

bool Relay::on_dead_socket(short revents) {
    // After its half-close a socket reports only failures: a reset (handled before), or both
    // halves gone.
    if ((revents & POLLHUP) == 0) return true;
    end("", false, false);
    return false;
}

void Relay::finish() {
    done = true;
    // What one side sent just before the other left still reaches it, if it can take it now.
    if (!reset_client_side) push(client, down);
    if (!reset_hub_side && !connecting) push(hub, up);
    close_socket(client, reset_client_side);
    close_socket(hub, reset_hub_side);
    client = hub = -1;
    if (recorded) capture.close_connection(capture_id, now_ns());
    recorded = false;
}

std::string Relay::summary() const {
    std::string line = endpoint(client_address, client_port) + " -> " +
                       endpoint(hub_address, 3000) + " | to hub: " + up.tally.describe() +
                       " | from hub: " + down.tally.describe();
    const std::string streams = down.tally.describe_streams();
    if (!streams.empty()) line += " | " + streams;
    return line;
}

} // namespace pelkqelta::proxy
