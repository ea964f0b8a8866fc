// Owner of one socket descriptor. Every wrapped call that fails throws the system failure form
// labelled with the call's name; the *_raw variants hand back the system's result instead.
#pragma once

#include <cstdint>
#include <sys/socket.h>
#include <sys/uio.h>

namespace pelkqelta {

class WSocket {
  public:
    // Creates a socket; throws "socket" on refusal.
    WSocket(int family, int type, int protocol);
    // Adopts an open descriptor.
    explicit WSocket(int descriptor) noexcept : fd(descriptor) {}
    WSocket(const WSocket&) = delete;
    WSocket& operator=(const WSocket&) = delete;
    virtual ~WSocket();

    int descriptor() const noexcept { return fd; }

    int bind(const sockaddr* address, socklen_t length);
    int listen(int backlog);
    int accept(sockaddr* address, socklen_t* length);
    int accept_raw(sockaddr* address, socklen_t* length) noexcept;
    // Accepts one pending connection and closes it at once; an aborted or interrupted accept
    // returns quietly.
    void accept_and_close();
    int connect(const sockaddr* address, socklen_t length);
    // Connects, giving up after `timeout_ms` milliseconds with ETIMEDOUT ("connect: Connection
    // timed out") rather than waiting for the system's own limit of minutes. A refusal or any
    // other failure is reported as connect reports it, as soon as the system knows it.
    void connect_within(const sockaddr* address, socklen_t length, int64_t timeout_ms);

    int32_t send(const void* data, int32_t length, int32_t flags);
    // One send of several pieces in order (sendmsg with a gather list); fails with "send".
    int32_t send_pieces(const iovec* pieces, int count, int32_t flags);
    int32_t send_pieces_raw(const iovec* pieces, int count, int32_t flags) noexcept;
    int32_t sendto(const void* data, int32_t length, int32_t flags, const sockaddr* address,
                   socklen_t address_length);
    int32_t recv(void* buffer, int32_t size, int32_t flags);
    int32_t recv_raw(void* buffer, int32_t size, int32_t flags) noexcept;
    int32_t recvfrom(void* buffer, uint64_t size, int32_t flags, sockaddr* address,
                     socklen_t* address_length);
    int32_t recvfrom_raw(void* buffer, uint64_t size, int32_t flags, sockaddr* address,
                         socklen_t* address_length) noexcept;

    int getsockname(sockaddr* address, socklen_t* length);
    int getsockopt(int level, int name, void* value, socklen_t* length);
    int setsockopt(int level, int name, const void* value, socklen_t length);

    // Readiness tests. They work for any descriptor number; failures carry the label "select".
    bool is_readable();
    // Waits up to `ms` milliseconds; a negative time is refused with EINVAL.
    bool wait_readable(int64_t ms);
    // The same with a wait given in microseconds, for waits that must end at a given instant.
    bool wait_readable_micros(int64_t micros);
    bool is_writable();
    bool wait_writable_micros(int64_t micros);
    bool has_exceptional_condition();

  private:
    int fd;
};

} // namespace pelkqelta
