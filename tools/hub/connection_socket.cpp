#include "connection_socket.h"

#include <chrono>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace pelkqelta::hub {

ConnectionSocket::~ConnectionSocket() {
    if (fd >= 0) ::close(fd);
}

void ConnectionSocket::interrupt() {
    const std::lock_guard guard(lock);
    if (fd >= 0) ::shutdown(fd, SHUT_RDWR);
}

void ConnectionSocket::end(bool reset) {
    {
        const std::lock_guard guard(lock);
        if (fd < 0) return;
        if (reset) {
            const linger abort{1, 0};
            ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
            ::close(fd);
            fd = -1;
            return;
        }
        // FIN after everything sent; a close with unread input would send RST instead.
        ::shutdown(fd, SHUT_WR);
    }
    // Reads what the client still sends until it closes too, for at most a second. Only this
    // connection's thread closes the descriptor, so it stays valid here; an interrupt from the
    // server ends the wait at once.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(1);
    char discard[4096];
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        pollfd wait{fd, POLLIN, 0};
        if (left.count() <= 0 || ::poll(&wait, 1, static_cast<int>(left.count())) <= 0) break;
        if (::recv(fd, discard, sizeof discard, 0) <= 0) break;
    }
    const std::lock_guard guard(lock);
    ::close(fd);
    fd = -1;
}

} // namespace pelkqelta::hub
