// The diagnostic lines of one connection on standard output, with a bound: a hub that floods the
// connection with stray bytes or unexpected frames would otherwise make the library print a line
// per byte or per frame, gigabytes in seconds, and stall the call in a write to an output nobody
// reads. Each second, the first lines print exactly as they always do; the rest are counted and
// one summary line reports them. A line that standard output cannot take without making the call
// wait (a full pipe nobody reads) is counted in the same way rather than waited for.
#pragma once

#include "platform/deadlines.h"

#include <cstddef>
#include <cstdint>

namespace pelkqelta {

class DiagnosticLines {
  public:
    // Lines printed per connection in each second; the second starts at its first line.
    static constexpr uint32_t kLinesPerSecond = 100;
    static constexpr uint32_t kSecondMs = 1000;

    // "Unexpected XX": a byte that does not start a frame.
    void unexpected_byte(uint8_t byte, Tick now) noexcept;
    // "Ignored unexpected response XX": a frame nothing waits for and nothing handles.
    void ignored_response(uint8_t code, Tick now) noexcept;
    // "Error: <text>": a request that could not be sent.
    void send_failure(const char* text, Tick now) noexcept;

    // A call on the connection returns at `now`: the lines it held back are summarised, so that
    // a program sees them without waiting for the next line. These summaries count against a
    // budget of their own, kLinesPerSecond in each second: past it (a program calling in a tight
    // loop during a flood), the count waits for the second's end.
    void call_returned(Tick now) noexcept;

  private:
    // Room for any line: the texts are a byte's or a code's value, or a failed system call's
    // label and the system's message (a longer text would be cut to fit).
    static constexpr size_t kLineSize = 512;
    // How much of the first held-back line the summary quotes.
    static constexpr size_t kQuoteSize = 96;

    bool second_over(Tick now) const noexcept {
        return !in_second || tick_difference(now, second_start) >= static_cast<int32_t>(kSecondMs);
    }
    // Prints "... N more lines like <the first of them> not shown" for the lines held back so
    // far, if any; while standard output cannot take it, the count is kept for the next one.
    // True when it printed.
    bool summarise() noexcept;
    // Starts a new second when the current one is over (summarising it) and tells whether a line
    // at `now` only needs counting: over the budget, with the line to quote already kept.
    bool only_counted(Tick now) noexcept;
    // Prints `line` (ending in a newline) or holds it back.
    void put(const char* line, size_t length) noexcept;

    Tick second_start = 0;
    bool in_second = false;
    uint32_t printed = 0;
    uint32_t call_summaries = 0;
    uint64_t held = 0;
    char quoted[kQuoteSize] = {};
};

} // namespace pelkqelta
