// Lines on standard output that never make the writer wait for a reader.
#pragma once

#include <cstddef>

namespace pelkqelta {

// Writes `line` (`length` bytes) through stdio's stdout, as fputs would, when that cannot make
// the caller wait: the bytes stay in stdio's buffer, or the descriptor behind it can take a write
// at once (or a write would fail at once rather than wait). Otherwise, when stdout is a full
// pipe, socket or terminal that nobody drains, writes nothing and returns false. The stream is
// locked from the test to the write, so other threads' output cannot come between them.
bool write_line_without_waiting(const char* line, size_t length) noexcept;

} // namespace pelkqelta
