// Opening a connection and sending on it never wait longer than the response timeout: a
// listener that never accepts, and a hub that stops reading, on addresses of their own.
#include "api/tavro_client.h"
#include "pelkqelta.h"
#include "support/scripted_hub.h"

#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>

using pelkqelta::test::open_descriptor_count;

namespace {

// The steady clock does not jump when the system time is set, so the measured spans stay valid.
long long elapsed_ms_since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                 start)
        .count();
}

// Uses the port that resolve_host asks for, in network byte order, so that qelta_open reaches the
// test's listeners.
sockaddr_in hub_address(const char* host) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(3000);
    inet_pton(AF_INET, host, &address.sin_addr);
    return address;
}

// A listening socket on port 3000 of `host` that the test never accepts from.
class Listener {
  public:
    // The options must be set before listen() to apply to incoming connections; a receive_buffer
    // of 0 keeps the system's default size. A constructor cannot hold a fatal assertion, so a
    // failed bind or listen is recorded and the test runs on.
    Listener(const char* host, int backlog, int receive_buffer = 0) {
        fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const int on = 1;
        ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        // Accepted connections inherit the receive buffer of their listener.
        if (receive_buffer > 0)
            ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
        const sockaddr_in address = hub_address(host);
        if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
            ::listen(fd, backlog) != 0) {
            ADD_FAILURE() << "cannot listen on " << host << ": " << std::strerror(errno);
        }
    }
    ~Listener() { ::close(fd); }
    Listener(const Listener&) = delete;
    Listener& operator=(const Listener&) = delete;

    int fd = -1;
};

// A connection of the test's own that completes and then waits, unaccepted, in the backlog.
int fill_backlog(const char* host) {
    // The kernel completes the handshake without an accept, so connect returns here. The caller
    // closes the descriptor.
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const sockaddr_in address = hub_address(host);
    EXPECT_EQ(::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0)
        << std::strerror(errno);
    return fd;
}

} // namespace

TEST(BoundedOpen, ConnectGivesUpAfterTheResponseTimeoutAndRefusalIsImmediate) {
    const char* const full = "127.64.11.1";
    const char* const refusing = "127.64.11.2"; // nothing listens there
    // On Linux a backlog of 0 still holds one completed connection. The filler takes that place,
    // and further connection requests then go unanswered, which leaves qelta_open waiting until
    // its own timeout.
    const Listener listener(full, 0);
    const int filler = fill_backlog(full);
    // Each case gives the expected errno and the time window: the full listener must use up the
    // timeout, with 50 ms allowed below it and 1500 ms above, while the refusal must arrive within
    // a second.
    const struct {
        const char* host;
        int error_number;
        long long at_least_ms;
        long long below_ms;
    } cases[] = {
        {full, ETIMEDOUT, QELTA_RESPONSE_TIMEOUT_MS - 50, QELTA_RESPONSE_TIMEOUT_MS + 1500},
        {refusing, ECONNREFUSED, 0, 1000},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.host);
        // Listener and filler are already open and count on both sides of the comparison, so a
        // difference can only come from a descriptor the failed open left behind.
        const size_t descriptors = open_descriptor_count();
        const auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(qelta_open(c.host), nullptr);
        const long long took = elapsed_ms_since(start);
        EXPECT_GE(took, c.at_least_ms);
        EXPECT_LT(took, c.below_ms);
        EXPECT_EQ(std::string(qelta_getlasterror()),
                  std::string("connect: ") + std::strerror(c.error_number));
        EXPECT_EQ(open_descriptor_count(), descriptors);
    }
    ::close(filler);
}

// The listener's kernel completes the connection, so the open succeeds, but nobody reads. The
// receive buffer fills first, then the send buffer, and the next heartbeat has to wait.
TEST(BoundedSend, SendToAHubThatStopsReadingFailsAfterTheResponseTimeout) {
    const char* const host = "127.64.11.3";
    const Listener listener(host, 4, 4096);
    TavroClient* handle = qelta_open(host);
    ASSERT_NE(handle, nullptr) << qelta_getlasterror();
    // Small buffers on both sides fill after a few thousand heartbeats.
    const int small = 4096;
    ASSERT_EQ(
        ::setsockopt(handle->socket.descriptor(), SOL_SOCKET, SO_SNDBUF, &small, sizeof small), 0);

    // Text buffered earlier goes out before the capture starts; otherwise it could end up in the
    // output compared below.
    std::fflush(stdout);
    testing::internal::CaptureStdout();
    bool sent = true;
    long long last_send_ms = 0;
    // Stops at the first failed send; the cap ends the test if the buffers never fill.
    // last_send_ms is overwritten each time, so it finally holds the duration of the send that
    // failed.
    for (int i = 0; sent && i < 1000000; ++i) {
        const auto start = std::chrono::steady_clock::now();
        sent = qelta_send_heartbeat(handle);
        last_send_ms = elapsed_ms_since(start);
    }
    std::fflush(stdout);
    const std::string printed = testing::internal::GetCapturedStdout();

    ASSERT_FALSE(sent) << "the send buffer never filled";
    EXPECT_GE(last_send_ms, QELTA_RESPONSE_TIMEOUT_MS - 50);
    EXPECT_LT(last_send_ms, QELTA_RESPONSE_TIMEOUT_MS + 1500);
    // EAGAIN is what a blocking send reports when the socket's send timeout runs out. The detail
    // is expected on standard output only, while the last error keeps its general text.
    EXPECT_EQ(printed, std::string("Error: send: ") + std::strerror(EAGAIN) + "\n");
    EXPECT_STREQ(qelta_getlasterror(), "(unspecific)");
    qelta_close(handle);
}
