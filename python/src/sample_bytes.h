// A growable run of sample bytes. Appending one packet is a capacity check and a memcpy; growth
// goes through realloc, which moves large buffers by remapping their pages instead of copying.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>
#include <utility>

namespace pelkqelta::python {

class SampleBytes {
  public:
    SampleBytes() noexcept = default;
    ~SampleBytes() { std::free(data_); }
    SampleBytes(SampleBytes&& other) noexcept
        : data_(std::exchange(other.data_, nullptr)), size_(std::exchange(other.size_, 0)),
          capacity_(std::exchange(other.capacity_, 0)) {}
    SampleBytes& operator=(SampleBytes&& other) noexcept {
        if (this != &other) {
            std::free(data_);
            data_ = std::exchange(other.data_, nullptr);
            size_ = std::exchange(other.size_, 0);
            capacity_ = std::exchange(other.capacity_, 0);
        }
        return *this;
    }
    SampleBytes(const SampleBytes&) = delete;
    SampleBytes& operator=(const SampleBytes&) = delete;

    const uint8_t* data() const noexcept { return data_; }
    std::size_t size() const noexcept { return size_; }
    std::size_t capacity() const noexcept { return capacity_; }

    void append(const uint8_t* bytes, std::size_t count) {
        if (count == 0) return;
        if (count > capacity_ - size_) reallocate(std::max({size_ + count, capacity_ * 2, kFirst}));
        std::memcpy(data_ + size_, bytes, count);
        size_ += count;
    }

    // Appends `count` bytes that fit in the room left (capacity() - size()): the caller has
    // checked, so a packet's copy is the copy alone. Up to 32 bytes (a small packet's samples)
    // are moved as two overlapping fixed-size words, which costs less than calling memcpy.
    void append_within_capacity(const uint8_t* bytes, std::size_t count) noexcept {
        uint8_t* const to = data_ + size_;
        if (count >= 16 && count <= 32) {
            copy_ends<16>(to, bytes, count);
        } else if (count >= 8 && count < 16) {
            copy_ends<8>(to, bytes, count);
        } else if (count != 0) {
            std::memcpy(to, bytes, count);
        }
        size_ += count;
    }

    void reserve(std::size_t capacity) {
        if (capacity > capacity_) reallocate(capacity);
    }

    void clear() noexcept { size_ = 0; }

    // Removes the first `count` bytes (at most size()).
    void erase_front(std::size_t count) noexcept {
        std::memmove(data_, data_ + count, size_ - count);
        size_ -= count;
    }

  private:
    static constexpr std::size_t kFirst = 4096;

    // Copies `count` bytes (Word <= count <= 2 * Word) as the first and the last Word bytes.
    template <std::size_t Word>
    static void copy_ends(uint8_t* to, const uint8_t* from, std::size_t count) noexcept {
        uint8_t head[Word];
        uint8_t tail[Word];
        std::memcpy(head, from, Word);
        std::memcpy(tail, from + count - Word, Word);
        std::memcpy(to, head, Word);
        std::memcpy(to + count - Word, tail, Word);
    }

    void reallocate(std::size_t capacity) {
        void* moved = std::realloc(data_, capacity);
        if (moved == nullptr) throw std::bad_alloc();
        data_ = static_cast<uint8_t*>(moved);
        capacity_ = capacity;
    }

    uint8_t* data_ = nullptr;
    std::size_t size_ = 0;
    std::size_t capacity_ = 0;
};

} // namespace pelkqelta::python
