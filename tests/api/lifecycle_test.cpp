// Opening and closing handles, the error text, and what a failed open leaves behind.
#include "api/tavro_client.h"
#include "link/commands.h"
#include "pelkqelta.h"
#include "platform/wsocket.h"
#include "support/scripted_hub.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <string>
#include <sys/resource.h>
#include <system_error>
#include <thread>
#include <vector>

using namespace pelkqelta::test;
using pelkqelta::CMD_GET_DEVICE_INFO;
using pelkqelta::CMD_HEARTBEAT;

namespace {

std::string last_error() {
    return qelta_getlasterror();
}

// The hub closes its end of a connection only once it has read the client's close, so the
// count of this process's descriptors settles a moment after qelta_close.
bool descriptor_count_settles_at(size_t expected) {
    for (int i = 0; i < 5000; ++i) {
        if (open_descriptor_count() == expected) return true;
        std::this_thread::sleep_for(1ms);
    }
    return false;
}

// Polls in short steps until every response the client waits for has come in.
bool poll_until_answered(TavroClient* client) {
    for (int i = 0; i < 250 && client->channel.pending_total() != 0; ++i) {
        if (!qelta_poll(client, 20)) return false;
    }
    return client->channel.pending_total() == 0;
}

std::vector<int> sequences(const std::vector<Request>& requests) {
    std::vector<int> numbers;
    for (const Request& request : requests)
        numbers.push_back(request.sequence);
    return numbers;
}

} // namespace

TEST(Lifecycle, VersionAndEmptyErrorBeforeAnyFailure) {
    EXPECT_EQ(qelta_getversion(), 1);
    ASSERT_NE(qelta_getlasterror(), nullptr);
    EXPECT_STREQ(qelta_getlasterror(), "");
}

TEST(Lifecycle, RefusedConnectGivesNullAndTheConnectText) {
    // 127.0.0.2 is loopback with nothing listening on port 3000.
    const ScriptedHub unused; // keeps the address search honest in parallel runs
    EXPECT_EQ(qelta_open("127.0.0.2"), nullptr);
    EXPECT_EQ(last_error(), std::string("connect: ") + std::strerror(ECONNREFUSED));
}

TEST(Lifecycle, UnresolvableNameGivesTheResolverMessageAndLeaksNothing) {
    const size_t before = open_descriptor_count();
    for (int i = 0; i < 200; ++i)
        ASSERT_EQ(qelta_open("no..such.host"), nullptr);
    EXPECT_EQ(open_descriptor_count(), before);
    EXPECT_FALSE(last_error().empty());
    EXPECT_EQ(last_error().rfind("getaddrinfo", 0), std::string::npos) << last_error();
    EXPECT_EQ(last_error().rfind("connect", 0), std::string::npos) << last_error();
}

TEST(Lifecycle, OpenWithoutAFreeDescriptorGivesTheSocketText) {
    // No hub: the socket is refused before any address is used, and no other thread of the test
    // may need a descriptor while there is none.
    // The undefined-behaviour sanitizer opens descriptors for its first check of a type; a
    // first failed open has it check the types of a socket failure while descriptors are free.
    ASSERT_EQ(qelta_open("127.0.0.2"), nullptr);
    rlimit saved{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
    rlimit none = saved;
    none.rlim_cur = 0;
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &none), 0);
    TavroClient* client = qelta_open("127.0.0.2");
    ::setrlimit(RLIMIT_NOFILE, &saved);
    EXPECT_EQ(client, nullptr);
    EXPECT_EQ(last_error(), std::string("socket: ") + std::strerror(EMFILE));
    qelta_close(client);
}

TEST(Lifecycle, CloseOfNullKeepsTheErrorText) {
    ASSERT_EQ(qelta_open("127.0.0.2"), nullptr);
    const std::string before = last_error();
    qelta_close(nullptr);
    EXPECT_EQ(last_error(), before);
}

TEST(Lifecycle, OpenConnectsToPort3000AndCloseReleasesTheDescriptor) {
    ScriptedHub hub;
    const size_t before = open_descriptor_count();
    TavroClient* client = qelta_open(hub.host());
    ASSERT_NE(client, nullptr) << last_error();
    EXPECT_TRUE(hub.wait_for_connections(1));
    qelta_close(client);
    EXPECT_TRUE(descriptor_count_settles_at(before))
        << open_descriptor_count() << " open, " << before << " before";
}

TEST(Lifecycle, FailedCallTextSurvivesLaterSuccess) {
    ScriptedHub hub;
    ASSERT_EQ(qelta_open("127.0.0.2"), nullptr);
    const std::string failure = last_error();
    TavroClient* client = qelta_open(hub.host());
    ASSERT_NE(client, nullptr);
    EXPECT_EQ(last_error(), failure);
    qelta_close(client);
}

TEST(Lifecycle, NullHostConnectsToPort3000OfTheLocalMachine) {
    // The one test that needs 127.0.0.1 itself: a null host resolves to the loopback address.
    using pelkqelta::WSocket;
    WSocket server(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    const int on = 1;
    server.setsockopt(SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(3000);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    try {
        server.bind(reinterpret_cast<const sockaddr*>(&address), sizeof address);
        server.listen(1);
    } catch (const std::system_error& failure) {
        if (failure.code().value() != EADDRINUSE) throw;
        GTEST_SKIP() << "port 3000 of 127.0.0.1 is taken by another process (" << failure.what()
                     << ")";
    }

    TavroClient* client = qelta_open(nullptr);
    ASSERT_NE(client, nullptr) << last_error();
    sockaddr_in peer{};
    socklen_t length = sizeof peer;
    const WSocket accepted(server.accept(reinterpret_cast<sockaddr*>(&peer), &length));
    EXPECT_EQ(peer.sin_addr.s_addr, htonl(INADDR_LOOPBACK));
    sockaddr_in client_side{};
    length = sizeof client_side;
    client->socket.getsockname(reinterpret_cast<sockaddr*>(&client_side), &length);
    EXPECT_EQ(client_side.sin_port, peer.sin_port) << "the server accepted someone else";
    qelta_close(client);
}

TEST(Lifecycle, TwoHandlesToOneHubAreIndependentConnections) {
    ScriptedHub hub;
    hub.reply_always(CMD_HEARTBEAT, hub_frame(CMD_HEARTBEAT));
    TavroClient* first = qelta_open(hub.host());
    ASSERT_NE(first, nullptr) << last_error();
    ASSERT_TRUE(hub.wait_for_connections(1));
    TavroClient* second = qelta_open(hub.host());
    ASSERT_NE(second, nullptr) << last_error();
    ASSERT_TRUE(hub.wait_for_connections(2));

    // Each connection numbers its requests from 0 and counts its own pending responses.
    ASSERT_TRUE(qelta_send_heartbeat(first));
    ASSERT_TRUE(qelta_send_heartbeat(first));
    ASSERT_TRUE(qelta_send_heartbeat(second));
    ASSERT_TRUE(hub.wait_for_requests(3));
    EXPECT_EQ(sequences(hub.requests(0)), (std::vector<int>{0, 1}));
    EXPECT_EQ(sequences(hub.requests(1)), (std::vector<int>{0}));
    EXPECT_EQ(first->channel.pending_total(), 2);
    EXPECT_EQ(second->channel.pending_total(), 1);
    EXPECT_TRUE(poll_until_answered(second)) << last_error();
    EXPECT_EQ(first->channel.pending_total(), 2);

    // Closing one leaves the other working.
    qelta_close(first);
    ASSERT_TRUE(qelta_send_heartbeat(second)) << last_error();
    ASSERT_TRUE(hub.wait_for_requests(4));
    EXPECT_EQ(sequences(hub.requests(1)), (std::vector<int>{0, 1}));
    EXPECT_TRUE(poll_until_answered(second)) << last_error();
    EXPECT_EQ(hub.connection_count(), 2U);
    qelta_close(second);
}

TEST(Lifecycle, FailingCallOnOneHandleReplacesTheTextForEveryCaller) {
    ScriptedHub hub;
    // The first device-information request gets a record of the wrong size, the second a reset.
    hub.reply_to(CMD_GET_DEVICE_INFO, hub_frame(CMD_GET_DEVICE_INFO, Bytes(10)));
    hub.reply_to(CMD_GET_DEVICE_INFO, Reply{{}, 0, std::chrono::milliseconds(0), Then::reset});
    TavroClient* first = qelta_open(hub.host());
    TavroClient* second = qelta_open(hub.host());
    ASSERT_NE(first, nullptr) << last_error();
    ASSERT_NE(second, nullptr) << last_error();

    DeviceInfo info{};
    EXPECT_FALSE(qelta_get_device_info(first, &info));
    EXPECT_EQ(last_error(), "(unspecific)");
    EXPECT_FALSE(qelta_get_device_info(second, &info));
    const std::string reset = std::string("recv: ") + std::strerror(ECONNRESET);
    EXPECT_EQ(last_error(), reset);
    // The first handle's failure text is gone, and its next success does not bring it back.
    EXPECT_TRUE(qelta_send_heartbeat(first));
    EXPECT_EQ(last_error(), reset);
    qelta_close(second);
    qelta_close(first);
}
