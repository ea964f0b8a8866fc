// Counts the blocks from operator new that are still live on the calling thread. The library
// allocates and frees only on the caller's thread, while the hubs' bookkeeping lives on their
// own threads and stays out of the count, so a count that comes back to where it was shows that
// the library kept nothing. A program that links allocation_counter.cpp has its operator new
// replaced; under ThreadSanitizer, whose runtime brings its own, nothing is counted (that build
// looks for races, the others for leaks).
#pragma once

namespace pelktest {

long live_blocks() noexcept;
// Whether this build counts at all.
bool counts_blocks() noexcept;

} // namespace pelktest
