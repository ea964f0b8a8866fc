// Opening and closing handles, the error text, and what a failed open leaves behind.
#include "pelkqelta.h"
#include "support/scripted_hub.h"

#include <cerrno>
#include <cstring>
#include <gtest/gtest.h>
#include <string>

using namespace pelktest;

namespace {

std::string last_error() {
    return qelta_getlasterror();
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
    // The hub's end of the connection lives in this process too.
    EXPECT_TRUE(hub.wait_for_all_closed());
    EXPECT_EQ(open_descriptor_count(), before);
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
