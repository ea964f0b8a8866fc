// Millisecond ticks and deadlines: the wrap-safe tests at chosen ticks, and the clock they read.
#include "platform/deadlines.h"

#include <chrono>
#include <cstdint>
#include <ctime>
#include <gtest/gtest.h>
#include <string>
#include <thread>
#include <vector>

using namespace pelkqelta;

namespace {

// A span of 512 started here ends at tick 256, beyond the point where the counter returns to 0.
constexpr Tick kWrapStart = 0xFFFFFF00; // 2^32 - 256

// One moment at which a fixed deadline is tested, with the answers deadline_passed and time_left
// must give there.
struct TickCase {
    Tick now;
    bool passed;
    uint32_t left;
};

} // namespace

// At tick 256 nothing is left, yet the deadline has not passed; 257 is the first tick that counts
// as passed.
TEST(Deadlines, DeadlineAcrossTheWrapPassesOneMillisecondAfterItsTick) {
    // 0xFFFFFF00 + 512 is 0x100000100, which loses its top bit in 32 bits and leaves 0x100, or
    // 256.
    const Tick deadline = deadline_after(512, kWrapStart);
    ASSERT_EQ(deadline, 256U);
    // The time left is the deadline minus now, modulo 2^32: at 0xFFFFFFFF it is 256 + 1 = 257.
    // Once passed it stays at 0 and does not go negative.
    const TickCase cases[] = {
        {kWrapStart, false, 512}, {0xFFFFFFFF, false, 257}, {0, false, 256}, {1, false, 255},
        {255, false, 1},          {256, false, 0},          {257, true, 0},  {1000, true, 0},
    };
    for (const TickCase& c : cases) {
        SCOPED_TRACE(c.now);
        EXPECT_EQ(deadline_passed(deadline, c.now), c.passed);
        EXPECT_EQ(time_left(deadline, c.now), c.left);
        // With no margin, "within" is the same test as "passed".
        EXPECT_EQ(deadline_within(deadline, 0, c.now), c.passed);
    }
}

TEST(Deadlines, ZeroSpanIsDueAtOnceButPassesOnlyOnTheNextTick) {
    for (const Tick now : {Tick{0}, Tick{12345}, kWrapStart, Tick{0xFFFFFFFF}}) {
        SCOPED_TRACE(now);
        const Tick deadline = deadline_after(0, now);
        EXPECT_EQ(deadline, now);
        EXPECT_EQ(time_left(deadline, now), 0U);
        EXPECT_FALSE(deadline_passed(deadline, now));
        // From 0xFFFFFFFF the next tick is 0, so a plain "greater than" would fail here.
        EXPECT_TRUE(deadline_passed(deadline, now + 1));
    }
}

// A tick difference is read as signed, so the longest usable span is 0x7FFFFFFF ms. From
// 0x80000000 on, a future deadline cannot be told from a past one and counts as passed.
TEST(Deadlines, SpansOfHalfTheTickRangeOrMoreReadAsPassed) {
    struct SpanCase {
        uint32_t ms;
        bool passed;
        uint32_t left;
    };
    const SpanCase cases[] = {
        {0x7FFFFFFF, false, 0x7FFFFFFF},
        {0x80000000, true, 0},
        {0x80000001, true, 0},
        {0xFFFFFFFF, true, 0}, // -1 as a signed span
        {static_cast<uint32_t>(-1000), true, 0},
    };
    // The answers depend on the difference alone, so the same table must hold at 0 and just before
    // the wrap.
    for (const Tick now : {Tick{0}, kWrapStart}) {
        for (const SpanCase& c : cases) {
            SCOPED_TRACE(testing::Message() << "now " << now << ", ms " << c.ms);
            const Tick deadline = deadline_after(c.ms, now);
            EXPECT_EQ(deadline_passed(deadline, now), c.passed);
            EXPECT_EQ(time_left(deadline, now), c.left);
        }
    }
}

TEST(Deadlines, WithinIsTrueOnceFewerThanTheMarginAreLeft) {
    struct WithinCase {
        uint32_t left_at_start; // deadline - now
        uint32_t margin;
        bool within;
    };
    // The comparison is strict: with a margin of 100, 99 left is within and 100 left is not. A
    // zero margin therefore excludes a deadline that is due right now.
    const WithinCase cases[] = {
        {100, 100, false}, {99, 100, true}, {101, 100, false}, {0, 100, true},
        {0, 1, true},      {1, 1, false},   {0, 0, false},
    };
    // Starting points just before and across the wrap.
    for (const Tick now : {Tick{5000}, Tick{0xFFFFFFC0}, Tick{0xFFFFFFFF}}) {
        for (const WithinCase& c : cases) {
            SCOPED_TRACE(testing::Message() << "now " << now << ", left " << c.left_at_start
                                            << ", margin " << c.margin);
            // The sum may wrap: 0xFFFFFFC0 + 100 gives tick 36, still 100 ahead of now.
            EXPECT_EQ(deadline_within(now + c.left_at_start, c.margin, now), c.within);
        }
        // A deadline already passed is within any margin.
        EXPECT_TRUE(deadline_within(now - 1, 100, now));
    }
}

TEST(Deadlines, ClockTickIsMonotonicMillisecondsCutTo32Bits) {
    // Computes the expected tick independently. Seconds are widened to 64 bits before the
    // multiplication, and only the finished millisecond count is cut to 32 bits.
    const auto reading = [] {
        timespec now{};
        clock_gettime(CLOCK_MONOTONIC, &now);
        return static_cast<Tick>(static_cast<int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000);
    };
    // The tick under test is bracketed by two direct readings, so it must lie between them however
    // long the calls take.
    const Tick before = reading();
    const Tick tick = current_tick();
    const Tick after = reading();
    // Signed differences keep the order right even if the counter wraps between two readings;
    // comparing the ticks directly would not.
    EXPECT_GE(tick_difference(tick, before), 0);
    EXPECT_GE(tick_difference(after, tick), 0);

    Tick previous = current_tick();
    for (int i = 0; i < 1000; ++i) {
        const Tick next = current_tick();
        ASSERT_GE(tick_difference(next, previous), 0);
        previous = next;
    }
}

TEST(Deadlines, ClockFormsFollowTheRunningTick) {
    const Tick start = current_tick();
    const Tick deadline = deadline_after(0);
    // The deadline takes its own clock reading after start, so the millisecond may turn once in
    // between.
    EXPECT_LE(tick_difference(deadline, start), 1);
    EXPECT_FALSE(deadline_within(deadline_after(60000), 1000));
    const uint32_t left = time_left(deadline_after(60000));
    // The clock runs on between setting the deadline and asking, so the answer is given a second
    // of slack below 60000.
    EXPECT_GT(left, 59000U);
    EXPECT_LE(left, 60000U);

    // The zero-span deadline passes as soon as the tick has moved on.
    while (current_tick() == deadline)
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    EXPECT_TRUE(deadline_passed(deadline));
    EXPECT_EQ(time_left(deadline), 0U);
    EXPECT_TRUE(deadline_within(deadline, 0));
}

// The polling loop's schedule, at start ticks around both wraps and for every way the tick can
// move during a pass.
TEST(PollSchedule, NegativeTimeoutMakesOneNonWaitingPassWhateverTheTickDoes) {
    const int32_t timeouts[] = {INT32_MIN, INT32_MIN + 1, -0x40000000, -1000, -2, -1};
    const Tick starts[] = {0, 1, 0x7FFFFFFF, 0x80000000, kWrapStart, 0xFFFFFFFF};
    // Covers each move from 0 to 4096 ms, then the moves around half the range, where a signed
    // difference changes sign, and the largest move.
    std::vector<uint32_t> moves;
    for (uint32_t move = 0; move <= 4096; ++move)
        moves.push_back(move);
    for (const uint32_t move : {0x7FFFFFFEU, 0x7FFFFFFFU, 0x80000000U, 0x80000001U, 0xFFFFFFFFU})
        moves.push_back(move);
    for (const int32_t timeout : timeouts) {
        for (const Tick start : starts) {
            SCOPED_TRACE("timeout " + std::to_string(timeout) + ", start " + std::to_string(start));
            const PollSchedule schedule(timeout, start);
            for (const uint32_t move : moves) {
                // The first and last microsecond of a tick: the position inside the millisecond
                // must not bring back a wait.
                for (const uint32_t micros : {0U, 999U}) {
                    ASSERT_EQ(schedule.wait_micros({start + move, micros}), 0)
                        << "tick moved by " << move;
                }
                ASSERT_TRUE(schedule.finished(start + move)) << "tick moved by " << move;
            }
        }
    }
}

// A pass waits until the tick has moved past the deadline, to the microsecond, so the last
// millisecond is slept through rather than spent in readiness tests that return at once.
TEST(PollSchedule, OtherTimeoutsWaitUntilTheTickHasMovedPastTheDeadline) {
    // A clock reading relative to the start, as whole ticks moved plus microseconds into the
    // current one, with the wait expected there in microseconds.
    struct Step {
        uint32_t move;
        uint32_t micros;
        int64_t wait;
        bool finished;
    };
    struct Case {
        int32_t timeout;
        std::vector<Step> steps;
    };
    // The wait is (timeout + 1 - move) * 1000 - micros, and 0 once that tick is reached. For
    // timeout 5 at 0 ms and 250 us it is 6000 - 250 = 5750. INT32_MAX gives 0x80000000 * 1000,
    // which needs 64 bits.
    const Case cases[] = {
        {0, {{0, 0, 1000, false}, {0, 999, 1, false}, {1, 0, 0, true}, {5000, 500, 0, true}}},
        {5,
         {{0, 0, 6000, false},
          {0, 250, 5750, false},
          {4, 0, 2000, false},
          {5, 0, 1000, false},
          {5, 999, 1, false},
          {6, 0, 0, true}}},
        {INT32_MAX,
         {{0, 0, 0x80000000LL * 1000, false},
          {0x7FFFFFFF, 400, 600, false},
          {0x80000000, 0, 0, true}}},
    };
    for (const Case& c : cases) {
        for (const Tick start : {Tick{0}, kWrapStart, Tick{0xFFFFFFFF}}) {
            SCOPED_TRACE("timeout " + std::to_string(c.timeout) + ", start " +
                         std::to_string(start));
            const PollSchedule schedule(c.timeout, start);
            for (const Step& step : c.steps) {
                const ClockReading now{start + step.move, step.micros};
                EXPECT_EQ(schedule.wait_micros(now), step.wait) << step.move << "+" << step.micros;
                // The finish test sees only the tick, so it must turn true on the same reading at
                // which the wait becomes 0.
                EXPECT_EQ(schedule.finished(now.tick), step.finished) << step.move;
            }
        }
    }
}
