// The time stamp that starts every log line of the long-running tools (qelta-hub, qelta-proxy),
// so that a log read later, or merged with another program's, says when each event happened.
// The stamp holds no space and is followed by one, so a reader splits it off at the first space.
#pragma once

#include <cstddef>
#include <string>

namespace pelkqelta::logging {

enum class LogTime {
    utc,       // ISO 8601 in UTC to the millisecond: 2027-01-04T06:35:12.345Z
    monotonic, // seconds since an arbitrary start (the system's boot), to the microsecond
    none,      // no stamp, for a log that another program stamps already
};

// The names --log-time takes, in the order of the enumeration.
inline constexpr const char* kLogTimeNames[] = {"utc", "monotonic", "none"};

// The kind named `name` (one of kLogTimeNames); utc for any other name.
LogTime log_time_named(const std::string& name);

// Writes the stamp of the current time and a space to `out` (NUL-terminated, cut to `size`)
// and returns its length: 0 for LogTime::none.
size_t write_log_stamp(LogTime kind, char* out, size_t size);

// The longest stamp write_log_stamp writes, its space and the NUL included.
inline constexpr size_t kLogStampSize = 32;

} // namespace pelkqelta::logging
