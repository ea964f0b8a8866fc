#include "log_time.h"

#include <cstdio>
#include <ctime>

namespace pelkqelta::logging {

LogTime log_time_named(const std::string& name) {
    if (name == kLogTimeNames[1]) return LogTime::monotonic;
    if (name == kLogTimeNames[2]) return LogTime::none;
    return LogTime::utc;
}

size_t write_log_stamp(LogTime kind, char* out, size_t size) {
    if (size == 0) return 0;
    out[0] = '\0';
    timespec now{};
    int length = 0;
    switch (kind) {
    case LogTime::none:
        return 0;
    case LogTime::monotonic:
        ::clock_gettime(CLOCK_MONOTONIC, &now);
        length = std::snprintf(out, size, "%lld.%06ld ", static_cast<long long>(now.tv_sec),
                               now.tv_nsec / 1000);
        break;
    case LogTime::utc: {
        ::clock_gettime(CLOCK_REALTIME, &now);
        std::tm parts{};
        ::gmtime_r(&now.tv_sec, &parts);
        length = std::snprintf(out, size, "%04d-%02d-%02dT%02d:%02d:%02d.%03ldZ ",
                               parts.tm_year + 1900, parts.tm_mon + 1, parts.tm_mday, parts.tm_hour,
                               parts.tm_min, parts.tm_sec, now.tv_nsec / 1000000);
        break;
    }
    }
    if (length < 0) return 0;
    return static_cast<size_t>(length) < size ? static_cast<size_t>(length) : size - 1;
}

} // namespace pelkqelta::logging
