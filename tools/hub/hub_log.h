// One line per event on standard error, "qelta-hub: " first; lines of different connections
// never interleave.
#pragma once

namespace pelkqelta::hub {

void log_line(const char* format, ...) __attribute__((format(printf, 1, 2)));

} // namespace pelkqelta::hub
