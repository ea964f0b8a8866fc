// The library waits Hub::poll makes, seen through a stand-in for qelta_poll: this program
// defines qelta_poll itself, which the Hub's calls reach in place of the shared object's. The
// stand-in records each timeout and returns at once, so the calls are compared exactly and no
// wait is timed.
#include "support/hub_process.h"

#include <chrono>
#include <climits>
#include <cstddef>
#include <gtest/gtest.h>
#include <pelkqelta.hpp>
#include <string>
#include <vector>

namespace {

std::vector<int> timeouts_passed;
size_t failing_call = 0; // 1: the first call fails; 0: none does

// A poll that keeps calling (slicing a wait, or reading a clock that the stand-in does not
// move) ends as a failure after this many calls rather than running on.
constexpr size_t kRunaway = 16;

} // namespace

extern "C" bool qelta_poll(TavroClient*, int timeout) {
    timeouts_passed.push_back(timeout);
    return timeouts_passed.size() <= kRunaway && timeouts_passed.size() != failing_call;
}

namespace {

using pelkqelta::Hub;
using std::chrono::milliseconds;

struct PollCase {
    const char* name;
    milliseconds timeout;
    std::vector<int> timeouts; // the library calls expected
};

// A timeout of 0 or less is one pass that does not wait (a negative library timeout; 0 would
// wait out the current millisecond); a positive one is one library wait, split only where the
// library's int cannot hold it.
TEST(HubPoll, WaitsInOneLibraryCallAndMakesOnePassForAnyTimeoutUpToZero) {
    const milliseconds int_max(INT_MAX);
    const PollCase cases[] = {
        {"zero", milliseconds(0), {-1}},
        {"minus one", milliseconds(-1), {-1}},
        {"below int", milliseconds(-3'000'000'000LL), {-1}},
        {"most negative", milliseconds::min(), {-1}},
        {"one", milliseconds(1), {1}},
        {"short", milliseconds(25), {25}},
        {"a second", milliseconds(1000), {1000}},
        {"longest int", int_max, {INT_MAX}},
        {"past int", int_max + milliseconds(1), {INT_MAX, 1}},
        {"three ints and more", 3 * int_max + milliseconds(7), {INT_MAX, INT_MAX, INT_MAX, 7}},
    };
    pelkqelta::test::HubProcess simulator({}, "127.133");
    Hub hub(simulator.host());
    for (const PollCase& c : cases) {
        SCOPED_TRACE(c.name);
        timeouts_passed.clear();
        EXPECT_NO_THROW(hub.poll(c.timeout));
        EXPECT_EQ(timeouts_passed, c.timeouts);
    }
}

// A failing wait ends a split poll: the rest is not waited for, and the one pass that asks
// whether the connection is still there (it is) makes the kind failure.
TEST(HubPoll, AFailingWaitEndsTheRestOfALongPoll) {
    pelkqelta::test::HubProcess simulator({}, "127.133");
    Hub hub(simulator.host());
    timeouts_passed.clear();
    failing_call = 1;
    try {
        hub.poll(milliseconds(INT_MAX) * 2);
        ADD_FAILURE() << "no exception";
    } catch (const pelkqelta::Error& error) {
        EXPECT_EQ(error.kind(), pelkqelta::Error::Kind::failure) << error.what();
        EXPECT_EQ(error.operation(), "poll");
    }
    failing_call = 0;
    EXPECT_EQ(timeouts_passed, (std::vector<int>{INT_MAX, -1}));
}

} // namespace
