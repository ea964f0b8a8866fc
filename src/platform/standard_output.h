// Whether a line written to standard output now can go without making the writer wait.
#pragma once

#include <cstddef>

namespace pelkqelta {

// True when `length` more bytes written through stdio's stdout stay in its buffer, or when the
// descriptor behind it can take a write at once (or a write would fail at once rather than
// wait). False only when writing them now would wait for a reader: stdout a full pipe, socket
// or terminal that nobody drains.
bool standard_output_takes(size_t length) noexcept;

} // namespace pelkqelta
