// How the benchmarks turn what they measured into figures: the median of runs, the time since a
// start, and this process's processor time. System headers only, so that programs using the
// public C++ interface can include it next to pelkqelta.hpp.
#pragma once

#include <algorithm>
#include <chrono>
#include <sys/resource.h>
#include <vector>

namespace pelkqelta::bench {

// The median of `values` (the mean of the two middle ones for an even count); not empty.
inline double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    const size_t n = values.size();
    return n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

inline double seconds_since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Processor time of this process so far, user and system, in seconds (its children excluded).
inline double cpu_seconds() {
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// Percent of one core this process used while `during(end)` ran, `end` being `seconds` after it
// began; `during` should return at `end`.
template <class During>
double cpu_percent_over(double seconds, During during) {
    const double cpu = cpu_seconds();
    const auto began = std::chrono::steady_clock::now();
    during(began + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                       std::chrono::duration<double>(seconds)));
    return 100 * (cpu_seconds() - cpu) / seconds_since(began);
}

} // namespace pelkqelta::bench
