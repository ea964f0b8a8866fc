#include "proxy_log.h"

#include <atomic>
#include <cstdarg>
#include <cstdio>

namespace pelkqelta::proxy {
namespace {

std::atomic<logging::LogTime> log_time{logging::LogTime::utc};

} // namespace

void set_log_time(logging::LogTime kind) {
    log_time = kind;
}

void log_line(const char* format, ...) {
    char stamp[logging::kLogStampSize];
    logging::write_log_stamp(log_time, stamp, sizeof stamp);
    char text[1024];
    va_list arguments;
    va_start(arguments, format);
    std::vsnprintf(text, sizeof text, format, arguments);
    va_end(arguments);
    // One call, so that lines of the capture writer's thread never split one of these.
    std::fprintf(stderr, "%sqelta-proxy: %s\n", stamp, text);
}

} // namespace pelkqelta::proxy
