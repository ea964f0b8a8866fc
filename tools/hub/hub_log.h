// One line per event on standard error: the time (see set_log_time), then "qelta-hub: ", then
// the event; lines never interleave.
//
// Logging never blocks the caller: lines go to a bounded queue that one writer thread empties
// into standard error. When standard error is not read (a pipe nobody drains), only the writer
// waits; lines that find the queue full are counted and dropped, and a line saying how many
// were lost is written once there is room again.
#pragma once

#include "log_time.h"

#include <chrono>

namespace pelkqelta::hub {

// What starts every line logged from now on (the time in UTC unless set); set it before the
// first line, while one thread runs.
void set_log_time(logging::LogTime kind);

// Logs one line, stamped with the time of this call.
void log_line(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Waits up to `limit` for the queued lines to be written (before the process exits).
void flush_log(std::chrono::milliseconds limit);

} // namespace pelkqelta::hub
