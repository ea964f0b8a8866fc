#include "link/diagnostic_lines.h"

#include "platform/standard_output.h"

#include <cstdio>
#include <cstring>

namespace pelkqelta {

bool DiagnosticLines::only_counted(Tick now) noexcept {
    if (second_over(now)) {
        summarise();
        in_second = true;
        second_start = now;
        printed = 0;
        call_summaries = 0;
    }
    if (printed < kLinesPerSecond || held == 0) return false;
    ++held;
    return true;
}

void DiagnosticLines::put(const char* line, size_t length) noexcept {
    if (printed < kLinesPerSecond) {
        if (write_line_without_waiting(line, length)) {
            ++printed;
            return;
        }
        // Standard output is full: the rest of this second is only counted, so that a flood
        // costs no test of standard output per line.
        printed = kLinesPerSecond;
    }
    if (held++ == 0) {
        // Quoted without its newline.
        const size_t quote = length - 1 < kQuoteSize - 1 ? length - 1 : kQuoteSize - 1;
        std::memcpy(quoted, line, quote);
        quoted[quote] = '\0';
    }
}

void DiagnosticLines::unexpected_byte(uint8_t byte, Tick now) noexcept {
    if (only_counted(now)) return;
    char line[kLineSize];
    const int length = std::snprintf(line, sizeof line, "Unexpected %02X\n", byte);
    put(line, static_cast<size_t>(length));
}

void DiagnosticLines::ignored_response(uint8_t code, Tick now) noexcept {
    if (only_counted(now)) return;
    char line[kLineSize];
    const int length = std::snprintf(line, sizeof line, "Ignored unexpected response %02X\n", code);
    put(line, static_cast<size_t>(length));
}

void DiagnosticLines::send_failure(const char* text, Tick now) noexcept {
    if (only_counted(now)) return;
    char line[kLineSize];
    auto length = static_cast<size_t>(std::snprintf(line, sizeof line, "Error: %s\n", text));
    if (length >= sizeof line) {
        length = sizeof line - 1;
        line[length - 1] = '\n';
    }
    put(line, length);
}

bool DiagnosticLines::summarise() noexcept {
    if (held == 0) return false;
    char line[kLineSize];
    const int length =
        std::snprintf(line, sizeof line, "... %llu more line%s like %s not shown\n",
                      static_cast<unsigned long long>(held), held == 1 ? "" : "s", quoted);
    if (!write_line_without_waiting(line, static_cast<size_t>(length))) return false;
    held = 0;
    return true;
}

void DiagnosticLines::call_returned(Tick now) noexcept {
    if (held == 0 || (!second_over(now) && call_summaries >= kLinesPerSecond)) return;
    if (summarise()) ++call_summaries;
}

} // namespace pelkqelta
