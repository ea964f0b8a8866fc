// Handles opened and closed by the thousand leave nothing behind, and a process that has run out
// of descriptors gets the socket failure from qelta_open instead of a crash.
//
// Memory is counted as blocks from operator new still live on the test's thread (see
// support/counting_allocator.h).
#include "pelkqelta.h"
#include "support/counting_allocator.h"
#include "support/scripted_hub.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <new>
#include <string>
#include <sys/resource.h>
#include <thread>
#include <unistd.h>
#include <vector>

using namespace pelkqelta::test;
using namespace std::chrono_literals;

namespace {

std::string last_error() {
    return qelta_getlasterror();
}

// The hub closes its end of each connection on its own thread, after the client's close.
bool descriptors_return_to(size_t count) {
    for (int i = 0; i < 300; ++i) {
        if (open_descriptor_count() == count) return true;
        std::this_thread::sleep_for(10ms);
    }
    return open_descriptor_count() == count;
}

int highest_descriptor() {
    int highest = -1;
    if (DIR* listing = ::opendir("/proc/self/fd")) {
        while (const dirent* entry = ::readdir(listing)) {
            if (entry->d_name[0] != '.') highest = std::max(highest, std::atoi(entry->d_name));
        }
        ::closedir(listing);
    }
    return highest;
}

} // namespace

TEST(ResourceLimits, TenThousandHandlesLeaveNoDescriptorAndNoMemory) {
    ScriptedHub hub;
    // The first open sets up what lives as long as the process (the error text among others).
    const size_t descriptors = open_descriptor_count();
    qelta_close(qelta_open(hub.host()));
    ASSERT_TRUE(hub.wait_for_connections(1));
    ASSERT_TRUE(descriptors_return_to(descriptors));
    const long blocks = pelkqelta::test::allocations::live_on_this_thread();

    constexpr size_t kHandles = 10000;
    for (size_t i = 0; i < kHandles; ++i) {
        TavroClient* client = qelta_open(hub.host());
        ASSERT_NE(client, nullptr) << "handle " << i << ": " << last_error();
        // Keeps the hub's backlog short: every connection is accepted before the next.
        ASSERT_TRUE(hub.wait_for_connections(i + 2));
        qelta_close(client);
    }
    EXPECT_EQ(pelkqelta::test::allocations::live_on_this_thread(), blocks);
    EXPECT_TRUE(descriptors_return_to(descriptors));
    std::printf("%zu handles: descriptors %zu before, %zu after; live blocks %ld before, %ld "
                "after\n",
                kHandles, descriptors, open_descriptor_count(), blocks,
                pelkqelta::test::allocations::live_on_this_thread());
}

TEST(ResourceLimits, OpenWithoutAFreeDescriptorGetsTheSocketFailure) {
    ScriptedHub hub;
    const size_t descriptors = open_descriptor_count();
    qelta_close(qelta_open(hub.host()));
    // A refused connect builds a system error while descriptors are still free: the undefined-
    // behaviour sanitizer checks the type of the error category through a pipe the first time
    // it meets it, which would fail once the table is full. Nothing listens on 127.0.0.2.
    ASSERT_EQ(qelta_open("127.0.0.2"), nullptr);
    // Until the hub has closed its end, a descriptor could come free while the table is full.
    ASSERT_TRUE(hub.wait_for_connections(1));
    ASSERT_TRUE(descriptors_return_to(descriptors));

    // Lower the limit a little above the highest descriptor in use and fill every free one
    // below it, then restore both.
    rlimit saved{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
    rlimit lowered = saved;
    lowered.rlim_cur = static_cast<rlim_t>(highest_descriptor() + 8);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lowered), 0);
    std::vector<int> fillers;
    for (int fd; (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;)
        fillers.push_back(fd);
    const int fill_errno = errno;

    // Nothing in this loop allocates but the library. The first failure's text takes a block
    // that the error text keeps, so the count starts after it.
    constexpr int kAttempts = 100;
    int null_handles = 0;
    char first_text[128] = "", last_text[128] = "";
    long blocks_starved = 0;
    for (int i = 0; i < kAttempts; ++i) {
        TavroClient* client = qelta_open(hub.host());
        if (client == nullptr) {
            ++null_handles;
        } else {
            qelta_close(client);
        }
        std::snprintf(i == 0 ? first_text : last_text, sizeof first_text, "%s",
                      qelta_getlasterror());
        if (i == 0) blocks_starved = pelkqelta::test::allocations::live_on_this_thread();
    }
    const long blocks_after = pelkqelta::test::allocations::live_on_this_thread();

    for (const int fd : fillers)
        ::close(fd);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);

    EXPECT_EQ(fill_errno, EMFILE);
    EXPECT_EQ(null_handles, kAttempts);
    const std::string expected = std::string("socket: ") + std::strerror(EMFILE);
    EXPECT_EQ(first_text, expected);
    EXPECT_EQ(last_text, expected);
    EXPECT_EQ(blocks_after, blocks_starved);

    // With descriptors free again, the next open works.
    TavroClient* client = qelta_open(hub.host());
    ASSERT_NE(client, nullptr) << last_error();
    qelta_close(client);
    EXPECT_TRUE(descriptors_return_to(descriptors));
}
