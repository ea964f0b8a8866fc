// A replacement of the global allocator for tests that check what the library allocates. A test
// executable gets it by linking the object library pelk_counting_allocator, which replaces every
// form of operator new and delete. The thread sanitizer brings an allocator that cannot be
// replaced, so in that build nothing is counted and counted() is false.
#pragma once

#include <cstddef>

namespace pelkqelta::test::allocations {

bool counted() noexcept;
// Allocations on every thread since the process started.
size_t made() noexcept;
// Allocations made by the calling thread. The library allocates only on its caller's thread,
// while the scripted hubs allocate freely on theirs.
size_t made_on_this_thread() noexcept;
// Blocks allocated by the calling thread and not freed again by it: a count that comes back to
// where it was shows that the library kept nothing.
long live_on_this_thread() noexcept;
// Makes the `nth` allocation from now on throw std::bad_alloc (1: the next one); 0 disarms.
void fail_at(size_t nth) noexcept;

} // namespace pelkqelta::test::allocations
