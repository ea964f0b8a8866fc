// The proxy's log: one line per event on standard error, the time first (see set_log_time),
// then "qelta-proxy: ", then the event.
#pragma once

#include "log_time.h"

namespace pelkqelta::proxy {

// What starts every line logged from now on (the time in UTC unless set).
void set_log_time(logging::LogTime kind);

// Logs one line, stamped with the time of this call, in one write.
void log_line(const char* format, ...) __attribute__((format(printf, 1, 2)));

} // namespace pelkqelta::proxy
