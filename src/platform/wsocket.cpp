#include "platform/wsocket.h"

#include "platform/system_failure.h"

#include <cerrno>
#include <climits>
#include <poll.h>
#include <unistd.h>

namespace pelkqelta {
namespace {

// Readiness through poll(), which has no limit on the descriptor number (an fd_set holds only
// descriptors below 1024). Failures keep the label of the select-based interface.
// `ready` lists the poll events that select would count for the same set: an error or hang-up
// makes a descriptor readable and writable, but is no exceptional condition.
bool poll_for(int fd, short events, short ready, int timeout_ms) {
    pollfd entry{fd, events, 0};
    const int count = ::poll(&entry, 1, timeout_ms);
    if (count < 0) throw_last_system_failure("select");
    if (count > 0 && (entry.revents & POLLNVAL) != 0) throw_system_failure(EBADF, "select");
    return count > 0 && (entry.revents & ready) != 0;
}

constexpr short kReadable = POLLIN | POLLHUP | POLLERR;
constexpr short kWritable = POLLOUT | POLLHUP | POLLERR;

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

int32_t WSocket::send(const void* data, int32_t length, int32_t flags) {
    return static_cast<int32_t>(
        checked(::send(fd, data, static_cast<size_t>(length), flags), "send"));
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
    return poll_for(fd, POLLIN, kReadable, 0);
}

bool WSocket::wait_readable(int64_t ms) {
    if (ms < 0) throw_system_failure(EINVAL, "select");
    return poll_for(fd, POLLIN, kReadable, ms > INT_MAX ? INT_MAX : static_cast<int>(ms));
}

bool WSocket::is_writable() {
    return poll_for(fd, POLLOUT, kWritable, 0);
}

bool WSocket::has_exceptional_condition() {
    return poll_for(fd, POLLPRI, POLLPRI, 0);
}

} // namespace pelkqelta
