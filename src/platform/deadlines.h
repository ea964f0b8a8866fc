// 32-bit millisecond ticks of the monotonic clock and wrap-safe deadlines on them. Each
// operation has a pure form that takes the current tick, so any tick can be tested, and a form
// that reads the clock.
#pragma once

#include <cstdint>

namespace pelkqelta {

using Tick = uint32_t;

Tick current_tick() noexcept;

// One reading of the monotonic clock: its tick and how far into that millisecond it is, so that
// a wait can end exactly when the tick moves on instead of testing readiness until it does.
struct ClockReading {
    Tick tick;
    uint32_t micros; // 0..999
};

ClockReading read_clock() noexcept;

// Two ticks compare through their difference read as signed 32-bit, so comparisons stay right
// across the wrap as long as the ticks are less than 2^31 ms apart.
constexpr int32_t tick_difference(Tick later, Tick earlier) noexcept {
    return static_cast<int32_t>(later - earlier);
}

constexpr Tick deadline_after(uint32_t ms, Tick now) noexcept {
    return now + ms;
}
constexpr bool deadline_passed(Tick deadline, Tick now) noexcept {
    return tick_difference(deadline, now) < 0;
}
constexpr uint32_t time_left(Tick deadline, Tick now) noexcept {
    const int32_t left = tick_difference(deadline, now);
    return left < 0 ? 0 : static_cast<uint32_t>(left);
}
constexpr bool deadline_within(Tick deadline, uint32_t margin, Tick now) noexcept {
    return static_cast<int32_t>(deadline - margin - now) < 0;
}
// Microseconds until deadline_passed() turns true: until the tick has moved past the deadline,
// that is to the end of the deadline's own millisecond. 0 once it has passed.
constexpr int64_t micros_until_passed(Tick deadline, ClockReading now) noexcept {
    const int32_t left = tick_difference(deadline, now.tick);
    if (left < 0) return 0;
    return (static_cast<int64_t>(left) + 1) * 1000 - now.micros;
}

// The schedule of a polling loop of `timeout_ms` milliseconds: how long each pass may wait for
// data and whether the loop ends after a pass. A timeout of 0 or more runs until its deadline
// has passed, and a pass waits until then: the last millisecond is slept through, not spent in
// readiness tests that return at once. A negative timeout makes exactly one pass that does not
// wait, whatever the tick does meanwhile (read as a span, it would put the deadline up to 2^31 ms
// away once the tick moves).
class PollSchedule {
  public:
    constexpr PollSchedule(int32_t timeout_ms, Tick now) noexcept
        : deadline(deadline_after(static_cast<uint32_t>(timeout_ms), now)),
          single_pass(timeout_ms < 0) {}

    constexpr int64_t wait_micros(ClockReading now) const noexcept {
        return single_pass ? 0 : micros_until_passed(deadline, now);
    }
    constexpr bool finished(Tick now) const noexcept {
        return single_pass || deadline_passed(deadline, now);
    }

  private:
    Tick deadline;
    bool single_pass;
};

inline Tick deadline_after(uint32_t ms) noexcept {
    return deadline_after(ms, current_tick());
}
inline bool deadline_passed(Tick deadline) noexcept {
    return deadline_passed(deadline, current_tick());
}
inline uint32_t time_left(Tick deadline) noexcept {
    return time_left(deadline, current_tick());
}
inline bool deadline_within(Tick deadline, uint32_t margin) noexcept {
    return deadline_within(deadline, margin, current_tick());
}

} // namespace pelkqelta
