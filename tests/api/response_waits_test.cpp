// How a call waits for its response: this executable replaces the system's ppoll and recv, to see
// which waits the library makes and for how long it asks. A receive that blocks by itself ends on
// the system's coarse timer (tens of milliseconds late for a span of seconds); a readiness wait
// ends when it was asked to. So a wait that ends at its deadline shows as: no receive ever waits
// for data, and the readiness waits ask for no more than the time up to the deadline.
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
std::atomic<int64_t> asked_micros{0};
std::atomic<long> waiting_receives{0};

bool readable_now(int fd) {
    pollfd entry{fd, POLLIN, 0};
    const timespec none{};
    return ::syscall(SYS_ppoll, &entry, 1, &none, nullptr, _NSIG / 8) > 0;
}

} // namespace

extern "C" int ppoll(pollfd* fds, nfds_t count, const timespec* timeout, const sigset_t* mask) {
    ready_waits.fetch_add(1);
    timespec left{};
    if (timeout != nullptr) {
        left = *timeout; // the kernel may write back the time left: pass a copy
        const int64_t micros = timeout->tv_sec * 1000000 + timeout->tv_nsec / 1000;
        if (micros == 0) zero_waits.fetch_add(1);
        asked_micros.fetch_add(micros);
    }
    return static_cast<int>(
        ::syscall(SYS_ppoll, fds, count, timeout != nullptr ? &left : nullptr, mask, _NSIG / 8));
}

// A receive that may wait (no MSG_DONTWAIT) while nothing is there to take is counted.
extern "C" ssize_t recv(int fd, void* buffer, size_t size, int flags) {
    if ((flags & MSG_DONTWAIT) == 0 && !readable_now(fd)) waiting_receives.fetch_add(1);
    return ::syscall(SYS_recvfrom, fd, buffer, size, flags, nullptr, nullptr);
}

namespace {

struct Counts {
    long waits;
    long zero;
    int64_t asked_micros;
    long waiting_receives;
};

Counts counted(const std::function<void()>& action) {
    const Counts before{ready_waits.load(), zero_waits.load(), asked_micros.load(),
                        waiting_receives.load()};
    action();
    return {ready_waits.load() - before.waits, zero_waits.load() - before.zero,
            asked_micros.load() - before.asked_micros,
            waiting_receives.load() - before.waiting_receives};
}

constexpr int64_t kTimeoutMicros = int64_t{QELTA_RESPONSE_TIMEOUT_MS} * 1000;

// Against a hub that never answers, the call sleeps in readiness waits up to its deadline (the
// end of the deadline's millisecond) and no longer: one wait, or two when the first ends a hair
// before the tick moves on. Before, its first receive blocked on the socket's receive timeout.
TEST(ResponseWaits, AnUnansweredCallWaitsInReadinessWaitsThatEndAtItsDeadline) {
    const pelkqelta::test::PairedHandle paired;
    Config config{};
    const Counts counts = counted([&] { EXPECT_FALSE(qelta_get_config(paired.handle, &config)); });
    EXPECT_STREQ(qelta_getlasterror(), "timeout: no response to command 01 within 3000 ms");
    EXPECT_EQ(counts.waiting_receives, 0) << "no receive waits for data by itself";
    EXPECT_GE(counts.waits, 1);
    EXPECT_LE(counts.waits, 3);
    EXPECT_EQ(counts.zero, 0) << "no readiness test that returns at once";
    EXPECT_LE(counts.asked_micros, kTimeoutMicros + 1000);
    EXPECT_GT(counts.asked_micros, kTimeoutMicros - 100000);
}

} // namespace
