// Sample buffers kept for reuse after numpy lets go of them. A read hands its buffer over to a
// numpy array; when the array is freed, its memory comes back here instead of to the system, so
// the next read fills pages that are already mapped. Faulting in fresh pages costs more than
// copying the samples into them, and a loop of reads would otherwise pay it on every read.
// The pool holds a few large buffers and a bounded number of bytes; small buffers, which fault
// in cheaply, are not kept, and a full pool gives up its smallest buffer for a larger one.
#pragma once

#include "sample_bytes.h"

#include <cstddef>

namespace pelkqelta::python {

class BufferPool {
  public:
    static constexpr std::size_t kMaxBuffers = 8;
    static constexpr std::size_t kMaxBytes = std::size_t{1} << 30;
    static constexpr std::size_t kMinBytes = std::size_t{1} << 20;

    // An empty buffer with room for at least `capacity` bytes: a pooled one if one is large
    // enough, else a new one.
    static SampleBytes acquire(std::size_t capacity);
    // An empty buffer with room for at least `capacity` bytes: the largest pooled one if it is
    // large enough (a growing buffer then need not grow again soon), else a new one.
    static SampleBytes acquire_largest(std::size_t capacity);
    // An empty buffer with room for at least `capacity` bytes and at most four times that: a
    // pooled one if one fits, else a new one. For buffers that live beside the samples' (a
    // stream's packet records), so that they do not take the large ones the samples need.
    static SampleBytes acquire_fitting(std::size_t capacity);
    // Keeps `bytes` (emptied) for a later acquire, or frees it.
    static void release(SampleBytes&& bytes) noexcept;
};

} // namespace pelkqelta::python
