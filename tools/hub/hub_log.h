// One line per event on standard error, "qelta-hub: " first; lines never interleave.
//
// Logging never blocks the caller: lines go to a bounded queue that one writer thread empties
// into standard error. When standard error is not read (a pipe nobody drains), only the writer
// waits; lines that find the queue full are counted and dropped, and a line saying how many
// were lost is written once there is room again.
#pragma once

#include <chrono>

namespace pelkqelta::hub {

void log_line(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Waits up to `limit` for the queued lines to be written (before the process exits).
void flush_log(std::chrono::milliseconds limit);

} // namespace pelkqelta::hub
