// What the benchmarks' hubs and clients share on the socket level. System headers and the
// protocol code's listening sockets only, so that programs using the public C++ interface can
// include it next to pelkqelta.hpp. Messages start with the program's name.
#pragma once

#include "listen_socket.h"

#include <arpa/inet.h>
#include <cerrno> // errno, program_invocation_short_name
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <optional>
#include <pthread.h>
#include <sched.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>

namespace pelkqelta::bench {

[[noreturn]] inline void die(const char* what) {
    std::fprintf(stderr, "%s: %s: %s\n", program_invocation_short_name, what, std::strerror(errno));
    std::exit(2);
}

// Runs the calling thread on `cpu`; -1 leaves it wherever the scheduler likes.
inline void pin_to(int cpu) {
    if (cpu < 0) return;
    cpu_set_t set;
    CPU_ZERO(&set);
    CPU_SET(cpu, &set);
    ::pthread_setaffinity_np(::pthread_self(), sizeof set, &set);
}

inline void no_delay(int fd) {
    const int on = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
}

inline bool send_all(int fd, const uint8_t* bytes, size_t count) {
    while (count > 0) {
        const ssize_t sent = ::send(fd, bytes, count, MSG_NOSIGNAL);
        if (sent < 0 && errno == EINTR) continue;
        if (sent <= 0) return false;
        bytes += sent;
        count -= static_cast<size_t>(sent);
    }
    return true;
}

// False when the peer closes or fails before `count` bytes have arrived.
inline bool recv_exactly(int fd, uint8_t* bytes, size_t count) {
    while (count > 0) {
        const ssize_t got = ::recv(fd, bytes, count, 0);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) return false;
        bytes += got;
        count -= static_cast<size_t>(got);
    }
    return true;
}

// A loopback address of this process's own, 127.`second`.x.y with x.y from the process id, so
// that benchmarks running side by side do not share a hub.
inline std::string pid_address(int second) {
    const unsigned pid = static_cast<unsigned>(::getpid());
    return "127." + std::to_string(second) + "." + std::to_string(pid / 250 % 250 + 1) + "." +
           std::to_string(pid % 250 + 1);
}

// Port 3000 of `address`, the port the library connects to.
inline sockaddr_in hub_endpoint(const std::string& address) {
    const std::optional<sockaddr_in> where = pelkqelta::protocol::ipv4_endpoint(address);
    if (!where) {
        errno = EINVAL;
        die("address");
    }
    return *where;
}

// A listening socket on port 3000 of `address`.
inline int listen_on(const std::string& address, int backlog) {
    const int listener = pelkqelta::protocol::listen_on(hub_endpoint(address), backlog,
                                                        pelkqelta::protocol::Blocking::blocking);
    if (listener < 0) die("listen");
    return listener;
}

} // namespace pelkqelta::bench
