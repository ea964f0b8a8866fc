// Listening sockets: which addresses are taken, a listener that a client reaches, and a refused
// listen that says why and leaves no descriptor open.
#include "listen_socket.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <gtest/gtest.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>

using pelkqelta::protocol::Blocking;
using pelkqelta::protocol::ipv4_endpoint;
using pelkqelta::protocol::listen_on;

namespace {

// Counts directory entries, so the total also includes ".", ".." and the descriptor opendir itself
// holds. These extras are the same on each call, so compare two results rather than reading one as
// an exact number.
size_t open_descriptors() {
    size_t count = 0;
    DIR* directory = ::opendir("/proc/self/fd");
    while (directory != nullptr && ::readdir(directory) != nullptr)
        ++count;
    if (directory != nullptr) ::closedir(directory);
    return count;
}

} // namespace

TEST(ListenSocket, OnlyDottedAddressesMakeEndpoints) {
    struct Case {
        const char* text;
        bool taken;
    };
    for (const Case& c :
         {Case{"127.190.0.1", true}, Case{"0.0.0.0", true}, Case{"no..such.host", false},
          Case{"localhost", false}, Case{"127.190.0", false}, Case{"127.190.0.256", false},
          Case{"", false}}) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(ipv4_endpoint(c.text).has_value(), c.taken);
    }
    const auto where = ipv4_endpoint("127.190.0.1", 3000);
    ASSERT_TRUE(where);
    EXPECT_EQ(where->sin_family, AF_INET);
    EXPECT_EQ(ntohs(where->sin_port), 3000);
    EXPECT_EQ(ntohl(where->sin_addr.s_addr), 0x7FBE0001U);
}

TEST(ListenSocket, ASecondListenerOnTheSameEndpointIsRefusedWithItsCauseAndNothingLeftOpen) {
    const auto where = ipv4_endpoint("127.190.0.2");
    ASSERT_TRUE(where);
    const int first = listen_on(*where, 4, Blocking::nonblocking);
    ASSERT_GE(first, 0) << std::strerror(errno);

    const int client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // No accept is needed: the kernel completes the handshake into the listener's backlog.
    ASSERT_EQ(::connect(client, reinterpret_cast<const sockaddr*>(&*where), sizeof *where), 0)
        << std::strerror(errno);
    ::close(client);

    // Counted with the client closed and the first listener still open, so only a descriptor left
    // by the refused call can raise the later count.
    const size_t before = open_descriptors();
    errno = 0;
    EXPECT_EQ(listen_on(*where, 4, Blocking::blocking), -1);
    // Checked before open_descriptors runs again, since its directory calls may change errno.
    EXPECT_EQ(errno, EADDRINUSE);
    EXPECT_EQ(open_descriptors(), before);
    ::close(first);
}
