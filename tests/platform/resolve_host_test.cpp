// Host text to an IPv4 address: dotted addresses, the null host and names the resolver refuses.
#include "platform/resolve_host.h"

#include <arpa/inet.h>
#include <cstring>
#include <gtest/gtest.h>
#include <netdb.h>
#include <stdexcept>
#include <string>
#include <system_error>

using pelkqelta::resolve_host;

namespace {

// The address as it lies in memory, which is network byte order.
std::string memory_bytes(uint32_t address) {
    unsigned char bytes[4];
    std::memcpy(bytes, &address, sizeof bytes);
    return std::to_string(bytes[0]) + "." + std::to_string(bytes[1]) + "." +
           std::to_string(bytes[2]) + "." + std::to_string(bytes[3]);
}

} // namespace

TEST(ResolveHost, DottedAddressComesBackInNetworkByteOrder) {
    const char* const addresses[] = {"127.0.0.1", "10.1.2.3", "192.168.200.7",  "127.41.0.254",
                                     "1.2.3.255", "0.0.0.0",  "255.255.255.255"};
    for (const char* dotted : addresses) {
        EXPECT_EQ(memory_bytes(resolve_host(dotted)), dotted);
    }
    EXPECT_EQ(resolve_host("10.1.2.3"), htonl(0x0A010203));
}

TEST(ResolveHost, NullHostIsTheLoopbackAddress) {
    EXPECT_EQ(resolve_host(nullptr), htonl(INADDR_LOOPBACK));
}

TEST(ResolveHost, UnknownNameGivesTheResolversOwnMessage) {
    // The resolver's answer for the same question, asked directly.
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_protocol = IPPROTO_TCP;
    addrinfo* list = nullptr;
    const int answer = ::getaddrinfo("no..such.host", "3000", &hints, &list);
    ASSERT_NE(answer, 0);
    ASSERT_NE(answer, EAI_SYSTEM);

    try {
        resolve_host("no..such.host");
        FAIL() << "an unresolvable name was resolved";
    } catch (const std::system_error& failure) {
        FAIL() << "a system failure instead of the resolver's message: " << failure.what();
    } catch (const std::runtime_error& failure) {
        EXPECT_STREQ(failure.what(), ::gai_strerror(answer));
        EXPECT_EQ(std::string(failure.what()).find("getaddrinfo"), std::string::npos);
    }
}
