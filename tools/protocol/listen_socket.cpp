#include "listen_socket.h"

#include <arpa/inet.h>
#include <cerrno>
#include <sys/socket.h>
#include <unistd.h>

namespace pelkqelta::protocol {

std::optional<sockaddr_in> ipv4_endpoint(const std::string& dotted, uint16_t port) {
    sockaddr_in where{};
    where.sin_family = AF_INET;
    where.sin_port = htons(port);
    if (::inet_pton(AF_INET, dotted.c_str(), &where.sin_addr) != 1) return std::nullopt;
    return where;
}

int listen_on(const sockaddr_in& where, int backlog, Blocking mode) {
    const int flags =
        SOCK_STREAM | SOCK_CLOEXEC | (mode == Blocking::nonblocking ? SOCK_NONBLOCK : 0);
    const int fd = ::socket(AF_INET, flags, 0);
    if (fd < 0) return -1;
    const int on = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&where), sizeof where) != 0 ||
        ::listen(fd, backlog) != 0) {
        const int error = errno;
        ::close(fd);
        errno = error;
        return -1;
    }
    return fd;
}

} // namespace pelkqelta::protocol
