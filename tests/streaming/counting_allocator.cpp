/*
 * Replaces the global operator new and delete so that a test can count allocations and make a
 * chosen one fail. The new forms all end in allocate(), which counts the request, runs the
 * countdown set by fail_at() and then takes memory from the C library; the delete forms give it
 * back with free. Counter and countdown are atomics shared by all threads.
 */
#include "counting_allocator.h"

#include <atomic>
#include <cstdlib>
#include <new>

namespace {

std::atomic<size_t> allocation_count{0};
// Requests left until the one that fails; 0 means that none will.
std::atomic<size_t> failing_in{0};

void* allocate(size_t size, size_t alignment) {
    allocation_count.fetch_add(1, std::memory_order_relaxed);
    size_t countdown = failing_in.load(std::memory_order_relaxed);
    // Takes one off the countdown unless it is 0; a failed exchange reloads the value and tries
    // again. After fail_at(2), the first request sees 2 and goes on, the second sees 1 and throws,
    // and the countdown rests at 0.
    while (countdown != 0 && !failing_in.compare_exchange_weak(countdown, countdown - 1)) {
    }
    if (countdown == 1) throw std::bad_alloc();
    // malloc(0) may return null, which would be mistaken for exhausted memory.
    if (size == 0) size = 1;
    void* memory =
        alignment <= alignof(std::max_align_t)
            ? std::malloc(size)
            : std::aligned_alloc(alignment, (size + alignment - 1) / alignment * alignment);
    // aligned_alloc is given a multiple of the alignment: 10 bytes aligned to 32 become 32.
    if (memory == nullptr) throw std::bad_alloc();
    return memory;
}

void* allocate_nothrow(size_t size, size_t alignment) noexcept {
    try {
        // Goes through the throwing version so that planned failures reach these callers too, as
        // null.
        return allocate(size, alignment);
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}

constexpr size_t kPlain = alignof(std::max_align_t);

} // namespace

namespace pelktest::allocations {

// Runs from the start of the process and includes requests that failed, so compare two readings.
size_t made() {
    return allocation_count.load();
}
void fail_at(size_t nth) {
    failing_in.store(nth);
}

} // namespace pelktest::allocations

// Every form is replaced, so none of them falls back to a runtime's own allocator.
void* operator new(size_t size) {
    return allocate(size, kPlain);
}
void* operator new[](size_t size) {
    return allocate(size, kPlain);
}
void* operator new(size_t size, std::align_val_t alignment) {
    return allocate(size, static_cast<size_t>(alignment));
}
void* operator new[](size_t size, std::align_val_t alignment) {
    return allocate(size, static_cast<size_t>(alignment));
}
void* operator new(size_t size, const std::nothrow_t&) noexcept {
    return allocate_nothrow(size, kPlain);
}
void* operator new[](size_t size, const std::nothrow_t&) noexcept {
    return allocate_nothrow(size, kPlain);
}
void* operator new(size_t size, std::align_val_t alignment, const std::nothrow_t&) noexcept {
    return allocate_nothrow(size, static_cast<size_t>(alignment));
}
void* operator new[](size_t size, std::align_val_t alignment, const std::nothrow_t&) noexcept {
    return allocate_nothrow(size, static_cast<size_t>(alignment));
}

// free accepts memory from both malloc and aligned_alloc, so no delete form needs the size or
// alignment.
void operator delete(void* memory) noexcept {
    std::free(memory);
}
void operator delete[](void* memory) noexcept {
    std::free(memory);
}
void operator delete(void* memory, size_t) noexcept {
    std::free(memory);
}
void operator delete[](void* memory, size_t) noexcept {
    std::free(memory);
}
void operator delete(void* memory, std::align_val_t) noexcept {
    std::free(memory);
}
void operator delete[](void* memory, std::align_val_t) noexcept {
    std::free(memory);
}
void operator delete(void* memory, size_t, std::align_val_t) noexcept {
    std::free(memory);
}
void operator delete[](void* memory, size_t, std::align_val_t) noexcept {
    std::free(memory);
}
void operator delete(void* memory, const std::nothrow_t&) noexcept {
    std::free(memory);
}
void operator delete[](void* memory, const std::nothrow_t&) noexcept {
    std::free(memory);
}
void operator delete(void* memory, std::align_val_t, const std::nothrow_t&) noexcept {
    std::free(memory);
}
void operator delete[](void* memory, std::align_val_t, const std::nothrow_t&) noexcept {
    std::free(memory);
}
