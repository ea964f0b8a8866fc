#include "hub_log.h"

#include <cstdarg>
#include <cstdio>
#include <mutex>

namespace pelkqelta::hub {

void log_line(const char* format, ...) {
    static std::mutex lock;
    char text[512];
    va_list arguments;
    va_start(arguments, format);
    std::vsnprintf(text, sizeof text, format, arguments);
    va_end(arguments);
    const std::lock_guard guard(lock);
    std::fprintf(stderr, "qelta-hub: %s\n", text);
}

} // namespace pelkqelta::hub
