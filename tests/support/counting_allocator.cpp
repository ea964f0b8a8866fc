/*
 * Replaces the global operator new and delete with versions that count and can be told to fail.
 * The forms of new lead to allocate, the nothrow ones through allocate_nothrow, and the forms of
 * delete lead to release. The total and the countdown to a failure are shared by all threads,
 * while the other two counts belong to the calling thread. Under the thread sanitizer the
 * operators are left out and the counters stay at 0.
 */
#include "support/counting_allocator.h"

#include <atomic>
#include <cstdlib>
#include <new>

#if defined(__SANITIZE_THREAD__)
#define PELK_COUNT_ALLOCATIONS 0
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define PELK_COUNT_ALLOCATIONS 0
#endif
#endif
#ifndef PELK_COUNT_ALLOCATIONS
#define PELK_COUNT_ALLOCATIONS 1
#endif

namespace {

// Constant-initialized, so allocations made before main, by the constructors of other globals,
// already find these ready.
std::atomic<size_t> allocation_count{0};
std::atomic<size_t> failing_in{0};
thread_local size_t made_here = 0;
// Signed, because a thread that frees blocks allocated by another one goes below zero.
thread_local long live_here = 0;

} // namespace

namespace pelkqelta::test::allocations {

bool counted() noexcept {
    return PELK_COUNT_ALLOCATIONS != 0;
}
size_t made() noexcept {
    return allocation_count.load();
}
size_t made_on_this_thread() noexcept {
    return made_here;
}
long live_on_this_thread() noexcept {
    return live_here;
}
void fail_at(size_t nth) noexcept {
    failing_in.store(nth);
}

} // namespace pelkqelta::test::allocations

#if PELK_COUNT_ALLOCATIONS
namespace {

constexpr size_t kPlain = alignof(std::max_align_t);

void* allocate(size_t size, size_t alignment) {
    // Attempts are counted, including one that fails below; live_here goes up only once there is a
    // block.
    allocation_count.fetch_add(1, std::memory_order_relaxed);
    ++made_here;
    size_t countdown = failing_in.load(std::memory_order_relaxed);
    // Each allocation takes one step off the countdown, whichever thread makes it. A failed
    // exchange reloads `countdown`, and a successful one leaves the old value in it, so exactly
    // one allocation sees 1. After fail_at(3) two allocations see 3 and 2 and succeed, the third
    // sees 1 and throws, and the stored 0 disarms it.
    while (countdown != 0 && !failing_in.compare_exchange_weak(countdown, countdown - 1)) {
    }
    if (countdown == 1) throw std::bad_alloc();
    // malloc(0) may return null, but operator new must return a block even for size 0.
    if (size == 0) size = 1;
    // aligned_alloc gets a size rounded up to a multiple of the alignment: 100 bytes aligned to 64
    // become 128.
    void* memory =
        alignment <= kPlain
            ? std::malloc(size)
            : std::aligned_alloc(alignment, (size + alignment - 1) / alignment * alignment);
    if (memory == nullptr) throw std::bad_alloc();
    ++live_here;
    return memory;
}

void* allocate_nothrow(size_t size, size_t alignment) noexcept {
    try {
        return allocate(size, alignment);
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}

void release(void* memory) noexcept {
    if (memory == nullptr) return;
    --live_here;
    // free takes blocks from malloc and aligned_alloc alike, so the forms of delete need neither
    // size nor alignment.
    std::free(memory);
}

} // namespace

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

void operator delete(void* memory) noexcept {
    release(memory);
}
void operator delete[](void* memory) noexcept {
    release(memory);
}
void operator delete(void* memory, size_t) noexcept {
    release(memory);
}
void operator delete[](void* memory, size_t) noexcept {
    release(memory);
}
void operator delete(void* memory, std::align_val_t) noexcept {
    release(memory);
}
void operator delete[](void* memory, std::align_val_t) noexcept {
    release(memory);
}
void operator delete(void* memory, size_t, std::align_val_t) noexcept {
    release(memory);
}
void operator delete[](void* memory, size_t, std::align_val_t) noexcept {
    release(memory);
}
void operator delete(void* memory, const std::nothrow_t&) noexcept {
    release(memory);
}
void operator delete[](void* memory, const std::nothrow_t&) noexcept {
    release(memory);
}
void operator delete(void* memory, std::align_val_t, const std::nothrow_t&) noexcept {
    release(memory);
}
void operator delete[](void* memory, std::align_val_t, const std::nothrow_t&) noexcept {
    release(memory);
}
#endif
