/*
 * Reads the monotonic clock, which changes of the wall-clock time do not set back, and cuts it to
 * the 32-bit ticks that the deadline functions compare.
 */
#include "platform/deadlines.h"

#include <ctime>

namespace pelkqelta {

// Both parts come from one reading, so the microseconds belong to the returned tick. For example,
// 5 s and 123456789 ns give tick 5123 and 456 micros. Seconds are widened to 64 bits before
// multiplying, and the cast to Tick then keeps the low 32 bits, so ticks wrap to 0 after 2^32 ms,
// about 49.7 days.
ClockReading read_clock() noexcept {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    const int64_t ms = static_cast<int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
    return {static_cast<Tick>(ms), static_cast<uint32_t>(now.tv_nsec / 1000 % 1000)};
}

// Drops the microseconds, so the tick is rounded down to the millisecond that has begun.
Tick current_tick() noexcept {
    return read_clock().tick;
}

} // namespace pelkqelta
