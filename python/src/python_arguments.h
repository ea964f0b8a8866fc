// Arguments as Python passes them, in the types the C++ header takes: seconds as a float and
// streams as (kind, index) pairs. The Python layer checks them first and names the argument;
// these checks keep the extension safe when it is called directly.
#pragma once

#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <pelkqelta.hpp>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace pelkqelta::python {

// The longest wait a call takes, in seconds (as the command-line tool's --seconds).
constexpr double kMaxSeconds = 1e6;

// Whole milliseconds, rounded up so that a short wait is not cut to none. Refuses what is not
// a number of seconds from 0 to kMaxSeconds, naming the argument.
inline std::chrono::milliseconds milliseconds_of(double seconds, const char* name) {
    if (!(seconds >= 0 && seconds <= kMaxSeconds)) {
        char text[64];
        std::snprintf(text, sizeof text, "%g", seconds);
        throw std::invalid_argument(std::string(name) + ": " + text +
                                    " is not a number of seconds from 0 up to 1000000");
    }
    return std::chrono::milliseconds(static_cast<int64_t>(std::ceil(seconds * 1000.0)));
}

// Throws std::out_of_range for a kind or index out of range.
inline std::vector<pelkqelta::StreamId>
stream_ids(const std::vector<std::pair<int, int>>& streams) {
    std::vector<pelkqelta::StreamId> ids;
    for (const auto& [kind, index] : streams)
        ids.emplace_back(kind, index);
    return ids;
}

} // namespace pelkqelta::python
