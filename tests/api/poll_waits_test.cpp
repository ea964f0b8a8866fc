// How qelta_poll waits: this executable counts the readiness waits the library makes (it
// replaces the system's ppoll), so that a poll spinning through its last millisecond in
// readiness tests that return at once shows as a count, whatever the machine's speed.
#include "paired_handle.h"

#include <atomic>
#include <cerrno>
#include <functional>
#include <gtest/gtest.h>
#include <poll.h>
#include <string>
#include <sys/syscall.h>
#include <unistd.h>

namespace {

std::atomic<long> ready_waits{0};
std::atomic<long> zero_waits{0};

} // namespace

extern "C" int ppoll(pollfd* fds, nfds_t count, const timespec* timeout, const sigset_t* mask) {
    ready_waits.fetch_add(1);
    if (timeout != nullptr && timeout->tv_sec == 0 && timeout->tv_nsec == 0)
        zero_waits.fetch_add(1);
    // The kernel may write back the time left: pass a copy.
    timespec left{};
    if (timeout != nullptr) left = *timeout;
    return static_cast<int>(
        ::syscall(SYS_ppoll, fds, count, timeout != nullptr ? &left : nullptr, mask, _NSIG / 8));
}

namespace {

struct Counts {
    long waits;
    long zero;
};

Counts counted(const std::function<void()>& action) {
    const long waits = ready_waits.load();
    const long zero = zero_waits.load();
    action();
    return {ready_waits.load() - waits, zero_waits.load() - zero};
}

} // namespace

// With nothing arriving, a poll of T >= 0 milliseconds sleeps until its deadline has passed: one
// wait, or two when the first ends a hair before the tick moves on. Before, a poll made
// readiness tests that return at once for the whole of its last millisecond (thousands of them).
TEST(PollWaits, AQuietPollSleepsThroughItsLastMillisecond) {
    const pelkqelta::test::PairedHandle paired;
    for (const int timeout : {0, 1, 5}) {
        SCOPED_TRACE("timeout " + std::to_string(timeout));
        constexpr int kPolls = 50;
        const Counts counts = counted([&] {
            for (int i = 0; i < kPolls; ++i)
                ASSERT_TRUE(qelta_poll(paired.handle, timeout)) << qelta_getlasterror();
        });
        EXPECT_LE(counts.waits, 3 * kPolls);
        EXPECT_EQ(counts.zero, 0) << "no readiness test that returns at once";
    }
}

// A negative timeout still makes exactly one pass, with one readiness test that returns at once;
// a poll that data wakes takes the data and goes on sleeping.
TEST(PollWaits, NegativeTimeoutTestsOnceAndArrivingDataIsTakenWithoutSpinning) {
    const pelkqelta::test::PairedHandle paired;
    const Counts once = counted([&] { ASSERT_TRUE(qelta_poll(paired.handle, -1)); });
    EXPECT_EQ(once.waits, 1);
    EXPECT_EQ(once.zero, 1);

    int delivered = 0;
    ASSERT_TRUE(qelta_set_sample_callback(
        paired.handle, 0, 0,
        [](void* user, const uint8_t*, uint32_t count) {
            *static_cast<int*>(user) += static_cast<int>(count);
        },
        &delivered));
    paired.hub_sends(pelkqelta::test::one_sample_frame());
    const Counts woken = counted([&] { ASSERT_TRUE(qelta_poll(paired.handle, 20)); });
    EXPECT_EQ(delivered, 1);
    EXPECT_LE(woken.waits, 4);
    EXPECT_EQ(woken.zero, 0);
}
