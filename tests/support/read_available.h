// Everything that can be read from a non-blocking descriptor right now: what a client under test
// has sent to its peer end of a socket pair.
#pragma once

#include "support/hub_frames.h"

#include <cstdint>
#include <unistd.h>

namespace pelkqelta::test {

inline Bytes read_available(int fd) {
    Bytes all;
    uint8_t chunk[4096];
    for (ssize_t n; (n = ::read(fd, chunk, sizeof chunk)) > 0;)
        all.insert(all.end(), chunk, chunk + n);
    return all;
}

} // namespace pelkqelta::test
