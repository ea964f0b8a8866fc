#include "platform/standard_output.h"

#include <cstddef>
#include <cstdio>
#include <poll.h>
#include <stdio_ext.h>

namespace pelkqelta {
namespace {

// Called with the stream locked.
bool takes_without_waiting(size_t length) noexcept {
    // A fully buffered stream writes only when the bytes do not fit in the room left in its put
    // area, the very test the stream makes; a line-buffered one writes every line, and an
    // unbuffered one has no room. A buffer not yet set up has no room either.
    const ptrdiff_t room = stdout->_IO_write_end - stdout->_IO_write_ptr;
    if (__flbf(stdout) == 0 && room > 0 && length < static_cast<size_t>(room)) return true;
    const int descriptor = fileno_unlocked(stdout);
    if (descriptor < 0) return true;
    // A pipe that reports room takes at least a page at once, and the stream writes its buffer
    // (a page for a pipe) in one piece. An error, a hang-up or a closed descriptor ends a write
    // at once as well.
    pollfd entry{descriptor, POLLOUT, 0};
    return ::poll(&entry, 1, 0) != 0;
}

} // namespace

bool write_line_without_waiting(const char* line, size_t length) noexcept {
    flockfile(stdout);
    const bool takes = takes_without_waiting(length);
    if (takes) fputs_unlocked(line, stdout);
    funlockfile(stdout);
    return takes;
}

} // namespace pelkqelta
