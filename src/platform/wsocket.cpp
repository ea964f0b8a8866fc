#include "platform/wsocket.h"

#include "platform/system_failure.h"

#include <cerrno>
#include <ctime>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

namespace pelkqelta {
namespace {

// Readiness through ppoll(), which has no limit on the descriptor number (an fd_set holds only
// descriptors below 1024). Failures keep the label of the select-based interface.
// Each set asks for, and counts, the events that select counts for it: an error or a hang-up
// makes a descriptor readable, an error makes it writable, and only priority data is an
// exceptional condition. A hang-up alone (the read end of a pipe whose writer has gone) does not
// make a descriptor writable.
constexpr short kReadSet = POLLIN | POLLRDNORM | POLLRDBAND;
constexpr short kReadReady = kReadSet | POLLHUP | POLLERR;
constexpr short kWriteSet = POLLOUT | POLLWRNORM | POLLWRBAND;
constexpr short kWriteReady = kWriteSet | POLLERR;
constexpr short kExceptSet = POLLPRI;

// The timeout is split into seconds and the rest as select's would be, so that any span a
// signed 64-bit count of milliseconds (or of microseconds) can hold is waited for in full.
timespec span_of_ms(int64_t ms) noexcept {
    return {static_cast<time_t>(ms / 1000), static_cast<long>(ms % 1000) * 1000000};
}
timespec span_of_micros(int64_t micros) noexcept {
    return {static_cast<time_t>(micros / 1000000), static_cast<long>(micros % 1000000) * 1000};
}

bool poll_for(int fd, short events, short ready, const timespec& timeout) {
    pollfd entry{fd, events, 0};
    const int count = ::ppoll(&entry, 1, &timeout, nullptr);
    if (count < 0) throw_last_system_failure("select");
    if (count > 0 && (entry.revents & POLLNVAL) != 0) throw_system_failure(EBADF, "select");
    return count > 0 && (entry.revents & ready) != 0;
}

template <class Result>
Result checked(Result result, const char* label) {
    if (result == -1) throw_last_system_failure(label);
    return result;
}

} // namespace

WSocket::WSocket(int family, int type, int protocol)
    : fd(checked(::socket(family, type, protocol), "socket")) {}

WSocket::~WSocket() {
    ::close(fd);
}

int WSocket::bind(const sockaddr* address, socklen_t length) {
    return checked(::bind(fd, address, length), "bind");
}

int WSocket::listen(int backlog) {
    return checked(::listen(fd, backlog), "listen");
}

int WSocket::accept(sockaddr* address, socklen_t* length) {
    return checked(::accept(fd, address, length), "accept");
}

int WSocket::accept_raw(sockaddr* address, socklen_t* length) noexcept {
    return ::accept(fd, address, length);
}

void WSocket::accept_and_close() {
    sockaddr_storage address{};
    socklen_t length = 16;
    const int accepted = accept_raw(reinterpret_cast<sockaddr*>(&address), &length);
    if (accepted >= 0) {
        ::close(accepted);
        return;
    }
    if (errno == ECONNABORTED || errno == EINTR) return;
    throw_last_system_failure("accept");
}

int WSocket::connect(const sockaddr* address, socklen_t length) {
    return checked(::connect(fd, address, length), "connect");
}

void WSocket::connect_within(const sockaddr* address, socklen_t length, int64_t timeout_ms) {
    // A non-blocking connect, then a wait for the outcome that is bounded by the timeout; the
    // descriptor is made blocking again once connected. On failure it stays as it is: the
    // caller discards the socket.
    const int flags = checked(::fcntl(fd, F_GETFL), "fcntl");
    checked(::fcntl(fd, F_SETFL, flags | O_NONBLOCK), "fcntl");
    if (::connect(fd, address, length) != 0) {
        if (errno != EINPROGRESS) throw_last_system_failure("connect");
        pollfd entry{fd, POLLOUT, 0};
        const timespec timeout = span_of_ms(timeout_ms);
        const int count = ::ppoll(&entry, 1, &timeout, nullptr);
        if (count < 0) throw_last_system_failure("connect");
        if (count == 0) throw_system_failure(ETIMEDOUT, "connect");
        int outcome = 0;
        socklen_t outcome_length = sizeof outcome;
        checked(::getsockopt(fd, SOL_SOCKET, SO_ERROR, &outcome, &outcome_length), "connect");
        if (outcome != 0) throw_system_failure(outcome, "connect");
    }
    checked(::fcntl(fd, F_SETFL, flags), "fcntl");
}

int32_t WSocket::send(const void* data, int32_t length, int32_t flags) {
    return static_cast<int32_t>(
        checked(::send(fd, data, static_cast<size_t>(length), flags), "send"));
}

int32_t WSocket::send_pieces(const iovec* pieces, int count, int32_t flags) {
    msghdr message{};
    message.msg_iov = const_cast<iovec*>(pieces);
    message.msg_iovlen = static_cast<size_t>(count);
    return static_cast<int32_t>(checked(::sendmsg(fd, &message, flags), "send"));
}

int32_t WSocket::send_pieces_raw(const iovec* pieces, int count, int32_t flags) noexcept {
    msghdr message{};
    message.msg_iov = const_cast<iovec*>(pieces);
    message.msg_iovlen = static_cast<size_t>(count);
    return static_cast<int32_t>(::sendmsg(fd, &message, flags));
}

int32_t WSocket::sendto(const void* data, int32_t length, int32_t flags, const sockaddr* address,
                        socklen_t address_length) {
    return static_cast<int32_t>(checked(
        ::sendto(fd, data, static_cast<size_t>(length), flags, address, address_length), "sendto"));
}

int32_t WSocket::recv(void* buffer, int32_t size, int32_t flags) {
    return static_cast<int32_t>(
        checked(::recv(fd, buffer, static_cast<size_t>(size), flags), "recv"));
}

int32_t WSocket::recv_raw(void* buffer, int32_t size, int32_t flags) noexcept {
    return static_cast<int32_t>(::recv(fd, buffer, static_cast<size_t>(size), flags));
}

int32_t WSocket::recvfrom(void* buffer, uint64_t size, int32_t flags, sockaddr* address,
                          socklen_t* address_length) {
    return static_cast<int32_t>(
        checked(::recvfrom(fd, buffer, size, flags, address, address_length), "recvfrom"));
}

int32_t WSocket::recvfrom_raw(void* buffer, uint64_t size, int32_t flags, sockaddr* address,
                              socklen_t* address_length) noexcept {
    return static_cast<int32_t>(::recvfrom(fd, buffer, size, flags, address, address_length));
}

int WSocket::getsockname(sockaddr* address, socklen_t* length) {
    return checked(::getsockname(fd, address, length), "getsockname");
}

int WSocket::getsockopt(int level, int name, void* value, socklen_t* length) {
    return checked(::getsockopt(fd, level, name, value, length), "getsockopt");
}

int WSocket::setsockopt(int level, int name, const void* value, socklen_t length) {
    return checked(::setsockopt(fd, level, name, value, length), "setsockopt");
}

bool WSocket::is_readable() {
    return poll_for(fd, kReadSet, kReadReady, span_of_ms(0));
}

bool WSocket::wait_readable(int64_t ms) {
    // A negative time is refused as select refuses it, whatever the descriptor.
    if (ms < 0) throw_system_failure(EINVAL, "select");
    return poll_for(fd, kReadSet, kReadReady, span_of_ms(ms));
}

bool WSocket::wait_readable_micros(int64_t micros) {
    if (micros < 0) throw_system_failure(EINVAL, "select");
    return poll_for(fd, kReadSet, kReadReady, span_of_micros(micros));
}

bool WSocket::is_writable() {
    return poll_for(fd, kWriteSet, kWriteReady, span_of_ms(0));
}

bool WSocket::wait_writable_micros(int64_t micros) {
    if (micros < 0) throw_system_failure(EINVAL, "select");
    return poll_for(fd, kWriteSet, kWriteReady, span_of_micros(micros));
}

bool WSocket::has_exceptional_condition() {
    return poll_for(fd, kExceptSet, kExceptSet, span_of_ms(0));
}

} // namespace pelkqelta
