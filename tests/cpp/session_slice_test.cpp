// How long a Session's thread waits on the socket in each turn, seen through a stand-in for
// qelta_poll that records every timeout and passes the call on to the library's own.
#include "session_support.h"
#include "support/hub_process.h"

#include <algorithm>
#include <chrono>
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <mutex>
#include <pelkqelta.hpp>
#include <thread>
#include <vector>

namespace {

std::mutex recorded_mutex;
std::vector<int> recorded; // guarded by recorded_mutex

using Poll = bool (*)(TavroClient*, int);

Poll library_poll() {
    static const Poll next = reinterpret_cast<Poll>(::dlsym(RTLD_NEXT, "qelta_poll"));
    return next;
}

} // namespace

extern "C" bool qelta_poll(TavroClient* client, int timeout) {
    {
        std::lock_guard<std::mutex> lock(recorded_mutex);
        recorded.push_back(timeout);
    }
    return library_poll()(client, timeout);
}

namespace {

using namespace std::chrono_literals;
using pelkqelta::Session;

// The waits the thread asks for during `spell`, passes that do not wait (-1) left out.
std::vector<int> waits_during(std::chrono::milliseconds spell) {
    {
        std::lock_guard<std::mutex> lock(recorded_mutex);
        recorded.clear();
    }
    std::this_thread::sleep_for(spell);
    std::lock_guard<std::mutex> lock(recorded_mutex);
    std::vector<int> waits;
    std::copy_if(recorded.begin(), recorded.end(), std::back_inserter(waits),
                 [](int timeout) { return timeout >= 0; });
    return waits;
}

int shortest(const std::vector<int>& waits) {
    return waits.empty() ? -1 : *std::min_element(waits.begin(), waits.end());
}

// An occasional call leaves the thread on its idle slice; calls in a row switch it to the
// short one, so that the next call waits a few milliseconds, until a second after the last.
TEST(SessionSlices, OnlyCallsInARowMakeTheThreadPollInShortSlices) {
    ASSERT_NE(library_poll(), nullptr);
    pelkqelta::test::HubProcess hub({}, "127.176");
    Session session(hub.host());
    std::this_thread::sleep_for(Session::kBusyWindow + 100ms); // past the constructor's calls
    EXPECT_EQ(shortest(waits_during(200ms)), Session::kIdleSlice.count());

    (void)session.loss_stats();
    const std::vector<int> after_one = waits_during(300ms);
    ASSERT_FALSE(after_one.empty());
    EXPECT_EQ(shortest(after_one), Session::kIdleSlice.count());

    (void)session.loss_stats(); // within a second of the one before
    EXPECT_EQ(shortest(waits_during(300ms)), Session::kBusySlice.count());

    std::this_thread::sleep_for(Session::kBusyWindow);
    EXPECT_EQ(shortest(waits_during(200ms)), Session::kIdleSlice.count());
    session.stop();
}

} // namespace
