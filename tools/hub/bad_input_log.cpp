/*
 * Reports a peer's malformed input without letting it flood the log. Each note first lets tick()
 * close an expired period, then logs its own line while the budget of single lines lasts, or else
 * adds to the counts per kind. While counting, a summary is due once per period, and a period with
 * nothing counted brings single lines back. Nothing here runs on a timer, so the owner has to call
 * tick() once next_due() has passed.
 */
#include "bad_input_log.h"

#include "hub_log.h"

#include <cinttypes>
#include <cstdio>

namespace pelkqelta::hub {
namespace {

// How each kind reads in a summary, after its count.
constexpr std::array<const char*, kBadKinds> kSummaryNames = {
    "bytes that start no request frame", "headers shorter than a header",
    "headers longer than any request",   "frames with a wrong check value",
    "incomplete frames given up",        "unknown commands",
    "payloads that do not decode",
};

std::string describe(const protocol::BadInput& what) {
    char text[160];
    switch (what.kind) {
    case protocol::BadInputKind::skipped_bytes:
        std::snprintf(text, sizeof text, "skipped %zu bytes that start no request frame",
                      what.count);
        break;
    case protocol::BadInputKind::short_length:
    case protocol::BadInputKind::long_length:
        std::snprintf(
            text, sizeof text, "dropped a frame header with code %02X and length %zu (%s)",
            what.code, what.length,
            what.kind == protocol::BadInputKind::short_length ? "shorter than its header"
                                                              : "longer than any request");
        break;
    case protocol::BadInputKind::bad_check_value:
        std::snprintf(text, sizeof text, "dropped frame %02X with check value %02X, expected %02X",
                      what.code, what.check, what.expected);
        break;
    case protocol::BadInputKind::stale_frame:
        std::snprintf(text, sizeof text, "dropped an incomplete frame of %zu bytes after %lld ms",
                      what.count, static_cast<long long>(protocol::kIncompleteFrameLimit.count()));
        break;
    }
    return text;
}

BadKind kind_of(protocol::BadInputKind kind) {
    switch (kind) {
    case protocol::BadInputKind::skipped_bytes:
        return BadKind::skipped_bytes;
    case protocol::BadInputKind::short_length:
        return BadKind::short_length;
    case protocol::BadInputKind::long_length:
        return BadKind::long_length;
    case protocol::BadInputKind::bad_check_value:
        return BadKind::bad_check_value;
    case protocol::BadInputKind::stale_frame:
        break;
    }
    return BadKind::stale_frame;
}

} // namespace

void BadInputLog::note(const protocol::BadInput& what, Clock::time_point now) {
    // Skipped bytes count one by one, everything else per event: a run of 12 stray bytes adds 12,
    // while a stale frame of 40 bytes adds 1.
    const size_t amount = what.kind == protocol::BadInputKind::skipped_bytes ? what.count : 1;
    note(kind_of(what.kind), amount, describe(what), now);
}

void BadInputLog::note(BadKind kind, size_t amount, const std::string& line,
                       Clock::time_point now) {
    // Runs first so that input arriving after the period's end is not counted in the old one;
    // after a quiet period it also refills the budget used just below.
    tick(now);
    if (!counting && single_lines_left > 0) {
        --single_lines_left;
        log_line("%s: %s", peer.c_str(), line.c_str());
        return;
    }
    if (!counting) {
        counting = true;
        period_start = now;
    }
    counted[static_cast<size_t>(kind)] += amount;
    last_line = line;
}

std::optional<BadInputLog::Clock::time_point> BadInputLog::next_due() const {
    if (!counting) return std::nullopt;
    return period_start + kSummaryPeriod;
}

void BadInputLog::tick(Clock::time_point now) {
    if (!counting || now < period_start + kSummaryPeriod) return;
    // Taken before write_summary(), which zeroes the counts and would make every period look
    // quiet.
    const bool quiet = counted == std::array<uint64_t, kBadKinds>{};
    write_summary(now);
    if (quiet) {
        // A whole period without bad input: back to lines one by one.
        counting = false;
        single_lines_left = kSingleLines;
    } else {
        // The new period starts at now, not at the old due time, so a late tick() lengthens the
        // period just summarised and leaves the next one whole.
        period_start = now;
    }
}

void BadInputLog::finish() {
    // Writes the unfinished period early, so that counts gathered since the last summary are not
    // lost.
    if (counting) write_summary(Clock::now());
    counting = false;
}

void BadInputLog::write_summary(Clock::time_point now) {
    std::string counts;
    for (size_t kind = 0; kind < kBadKinds; ++kind) {
        if (counted[kind] == 0) continue;
        if (!counts.empty()) counts += ", ";
        counts += std::to_string(counted[kind]) + " " + kSummaryNames[kind];
    }
    // A quiet period logs nothing. last_line is not cleared between periods, but it is printed
    // only when something was counted, which also refreshed it.
    if (!counts.empty()) {
        const auto elapsed =
            std::chrono::duration_cast<std::chrono::milliseconds>(now - period_start).count();
        log_line("%s: bad input in the last %lld ms: %s (last: %s)", peer.c_str(),
                 static_cast<long long>(elapsed), counts.c_str(), last_line.c_str());
    }
    counted = {};
}

} // namespace pelkqelta::hub
