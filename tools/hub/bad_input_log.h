// What one connection logs about bad input from its client. The first lines are written one by
// one, as they happen; once a client has sent more than that, the rest is counted and written as
// one summary line per second (and one when the connection ends), so that a client sending
// megabytes of garbage costs a few lines, not one line per bad header. After a quiet second the
// lines are written one by one again.
#pragma once

#include "request_parser.h"

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

namespace pelkqelta::hub {

// Bad input that the parser finds, and what the responders refuse.
enum class BadKind : uint8_t {
    skipped_bytes,
    short_length,
    long_length,
    bad_check_value,
    stale_frame,
    unknown_command,
    undecodable_payload,
};
inline constexpr size_t kBadKinds = 7;

class BadInputLog {
  public:
    using Clock = std::chrono::steady_clock;
    // Lines written one by one before the counting starts.
    static constexpr int kSingleLines = 20;
    static constexpr std::chrono::milliseconds kSummaryPeriod{1000};

    explicit BadInputLog(std::string peer_name) : peer(std::move(peer_name)) {}
    BadInputLog(const BadInputLog&) = delete;
    BadInputLog& operator=(const BadInputLog&) = delete;

    // One piece of bad input; `amount` counts bytes for skipped bytes, otherwise 1. `line` is
    // its description, written when lines are still written one by one.
    void note(BadKind kind, size_t amount, const std::string& line, Clock::time_point now);
    void note(const protocol::BadInput& what, Clock::time_point now);
    // Writes the summary when it is due.
    void tick(Clock::time_point now);
    // When the next summary is due, if anything is counted.
    std::optional<Clock::time_point> next_due() const;
    // Writes what is still counted; the connection ends.
    void finish();

  private:
    void write_summary(Clock::time_point now);

    std::string peer;
    int single_lines_left = kSingleLines;
    std::array<uint64_t, kBadKinds> counted{};
    std::string last_line;
    bool counting = false;
    Clock::time_point period_start;
};

} // namespace pelkqelta::hub
