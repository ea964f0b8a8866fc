// Arguments as Python passes them, in the types the C++ header takes: seconds as a float and
// streams as (kind, index) pairs.
#pragma once

#include <chrono>
#include <cmath>
#include <cstdint>
#include <pelkqelta.hpp>
#include <utility>
#include <vector>

namespace pelkpy {

// Whole milliseconds, rounded up so that a short wait is not cut to none.
inline std::chrono::milliseconds milliseconds_of(double seconds) {
    if (!(seconds >= 0)) return std::chrono::milliseconds(0); // negative or NaN: no wait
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

} // namespace pelkpy
