#include "buffer_pool.h"

#include <cstdint>
#include <mutex>
#include <utility>
#include <vector>

namespace pelkqelta::python {

namespace {

struct Pool {
    std::mutex mutex;
    std::vector<SampleBytes> buffers;
    std::size_t bytes = 0;
};

Pool& pool() {
    // Never destroyed: arrays freed while the interpreter shuts down still find it.
    static Pool* const instance = [] {
        auto* made = new Pool;
        made->buffers.reserve(BufferPool::kMaxBuffers);
        return made;
    }();
    return *instance;
}

} // namespace

namespace {

// A pooled buffer of at least `capacity` bytes (and at most `most`), the smallest or the
// largest of them, or a new one.
SampleBytes acquire_from_pool(std::size_t capacity, bool largest, std::size_t most = SIZE_MAX) {
    Pool& p = pool();
    {
        std::lock_guard<std::mutex> lock(p.mutex);
        std::size_t best = p.buffers.size();
        for (std::size_t i = 0; i < p.buffers.size(); ++i) {
            const std::size_t held = p.buffers[i].capacity();
            if (held >= capacity && held <= most &&
                (best == p.buffers.size() ||
                 (largest ? held > p.buffers[best].capacity() : held < p.buffers[best].capacity())))
                best = i;
        }
        if (best != p.buffers.size()) {
            SampleBytes buffer = std::move(p.buffers[best]);
            p.buffers.erase(p.buffers.begin() + static_cast<std::ptrdiff_t>(best));
            p.bytes -= buffer.capacity();
            return buffer;
        }
    }
    SampleBytes buffer;
    buffer.reserve(capacity);
    return buffer;
}

} // namespace

SampleBytes BufferPool::acquire(std::size_t capacity) {
    return acquire_from_pool(capacity, false);
}

SampleBytes BufferPool::acquire_largest(std::size_t capacity) {
    return acquire_from_pool(capacity, true);
}

SampleBytes BufferPool::acquire_fitting(std::size_t capacity) {
    return acquire_from_pool(capacity, false, capacity > SIZE_MAX / 4 ? SIZE_MAX : capacity * 4);
}

void BufferPool::release(SampleBytes&& bytes) noexcept {
    bytes.clear();
    const std::size_t size = bytes.capacity();
    if (size < kMinBytes || size > kMaxBytes) return; // freed with the caller's object
    Pool& p = pool();
    SampleBytes evicted; // freed after the lock is let go
    std::lock_guard<std::mutex> lock(p.mutex);
    // Make room by giving up the smallest buffers that are smaller than this one.
    while (!p.buffers.empty() && (p.buffers.size() == kMaxBuffers || p.bytes + size > kMaxBytes)) {
        auto smallest = p.buffers.begin();
        for (auto it = p.buffers.begin(); it != p.buffers.end(); ++it)
            if (it->capacity() < smallest->capacity()) smallest = it;
        if (smallest->capacity() >= size) return;
        p.bytes -= smallest->capacity();
        evicted = std::move(*smallest);
        p.buffers.erase(smallest);
    }
    p.bytes += size;
    p.buffers.push_back(std::move(bytes)); // room reserved when the pool was made
}

} // namespace pelkqelta::python
