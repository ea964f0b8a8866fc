/*
 * Replaces the global operator new and delete with malloc and free plus a per-thread tally: a
 * successful allocation adds one, the release of a non-null block subtracts one. The tally belongs
 * to the thread making the call, so a block freed on another thread leaves the first count high
 * and can push the other below zero.
 */
#include "allocation_counter.h"

#include <cstdlib>
#include <new>

#if defined(__SANITIZE_THREAD__)
#define PELK_COUNT_BLOCKS 0
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define PELK_COUNT_BLOCKS 0
#endif
#endif
#ifndef PELK_COUNT_BLOCKS
// Also reached when __has_feature exists but reports no thread sanitizer.
#define PELK_COUNT_BLOCKS 1
#endif

namespace {
thread_local long live = 0;
} // namespace

namespace pelktest {
long live_blocks() noexcept {
    return live;
}
bool counts_blocks() noexcept {
    return PELK_COUNT_BLOCKS != 0;
}
} // namespace pelktest

#if PELK_COUNT_BLOCKS
namespace {

void* counted_allocation(size_t size) {
    // malloc(0) may return null, which the next check would take for exhausted memory.
    void* block = std::malloc(size == 0 ? 1 : size);
    if (block == nullptr) throw std::bad_alloc();
    ++live;
    return block;
}

void counted_release(void* block) noexcept {
    // Deleting null is legal and was never counted.
    if (block == nullptr) return;
    --live;
    std::free(block);
}

} // namespace

void* operator new(size_t size) {
    return counted_allocation(size);
}
void* operator new[](size_t size) {
    return counted_allocation(size);
}
void* operator new(size_t size, const std::nothrow_t&) noexcept {
    try {
        return counted_allocation(size);
    } catch (...) {
        // An exception leaving this noexcept function would terminate the program.
        return nullptr;
    }
}
void* operator new[](size_t size, const std::nothrow_t& tag) noexcept {
    return operator new(size, tag);
}
void operator delete(void* block) noexcept {
    counted_release(block);
}
void operator delete[](void* block) noexcept {
    counted_release(block);
}
void operator delete(void* block, size_t) noexcept {
    counted_release(block);
}
void operator delete[](void* block, size_t) noexcept {
    counted_release(block);
}
void operator delete(void* block, const std::nothrow_t&) noexcept {
    counted_release(block);
}
void operator delete[](void* block, const std::nothrow_t&) noexcept {
    counted_release(block);
}
#endif
