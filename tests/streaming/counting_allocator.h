// A replacement of the global allocator that counts allocations and can make one of them fail.
#pragma once

#include <cstddef>

namespace pelktest::allocations {

// Number of allocations since the process started.
size_t made();
// Makes the `nth` allocation from now on throw std::bad_alloc (1: the next one); 0 disarms.
void fail_at(size_t nth);

} // namespace pelktest::allocations
