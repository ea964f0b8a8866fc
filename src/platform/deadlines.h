// 32-bit millisecond ticks of the monotonic clock and wrap-safe deadlines on them. Each
// operation has a pure form that takes the current tick, so any tick can be tested, and a form
// that reads the clock.
#pragma once

#include <cstdint>

namespace pelkqelta {

using Tick = uint32_t;

Tick current_tick() noexcept;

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
