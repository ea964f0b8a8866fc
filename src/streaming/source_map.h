// The tracking states of the registered streams, keyed by SSRC: a fixed table with one place per
// stream slot, so that finding a packet's stream is one bounds check and one load instead of a
// search through a tree. Only the SSRCs 1 to 28 (slot + 1) can ever have a stream; every other
// key is simply absent.
//
// It reads like an ordered map of SSRC to shared owner: find, at, operator[], erase, size, and
// iteration in ascending SSRC order over the streams that have a source. A place whose owner is
// empty counts as no entry, so assigning an empty owner through operator[] removes it.
#pragma once

#include "streaming/sample_receivers.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <memory>
#include <stdexcept>
#include <type_traits>
#include <utility>

namespace pelkqelta {

inline constexpr int kStreamKinds = 7;
inline constexpr int kStreamIndexes = 4;
inline constexpr int kStreamSlots = kStreamKinds * kStreamIndexes;

class SourceMap {
  public:
    using key_type = uint32_t;
    using mapped_type = std::shared_ptr<RtpSourceReceiver>;
    using value_type = std::pair<const uint32_t, mapped_type>;

  private:
    using Places = std::array<value_type, kStreamSlots>;

    template <class Place>
    class Iterator {
      public:
        using iterator_category = std::forward_iterator_tag;
        using value_type = SourceMap::value_type;
        using difference_type = std::ptrdiff_t;
        using pointer = Place*;
        using reference = Place&;

        Iterator() = default;
        Iterator(Place* at, Place* last) noexcept : place(at), end(last) { skip_empty(); }
        // An iterator converts to its read-only form.
        operator Iterator<const value_type>() const noexcept requires(!std::is_const_v<Place>) {
            return {place, end};
        }

        reference operator*() const noexcept { return *place; }
        pointer operator->() const noexcept { return place; }
        Iterator& operator++() noexcept {
            ++place;
            skip_empty();
            return *this;
        }
        Iterator operator++(int) noexcept {
            Iterator before = *this;
            ++*this;
            return before;
        }
        friend bool operator==(const Iterator& a, const Iterator& b) noexcept {
            return a.place == b.place;
        }

      private:
        void skip_empty() noexcept {
            while (place != end && place->second == nullptr)
                ++place;
        }
        Place* place = nullptr;
        Place* end = nullptr;
    };

  public:
    using iterator = Iterator<value_type>;
    using const_iterator = Iterator<const value_type>;

    SourceMap() noexcept : places(keyed(std::make_index_sequence<kStreamSlots>())) {}
    SourceMap(const SourceMap&) = delete;
    SourceMap& operator=(const SourceMap&) = delete;

    // The source under `ssrc`, or null: the lookup of every sample packet.
    RtpSourceReceiver* source_for(uint32_t ssrc) const noexcept {
        const uint32_t place = ssrc - 1;
        return place < kStreamSlots ? places[place].second.get() : nullptr;
    }

    iterator begin() noexcept { return {places.data(), places.data() + kStreamSlots}; }
    iterator end() noexcept { return {places.data() + kStreamSlots, places.data() + kStreamSlots}; }
    const_iterator begin() const noexcept { return {places.data(), places.data() + kStreamSlots}; }
    const_iterator end() const noexcept {
        return {places.data() + kStreamSlots, places.data() + kStreamSlots};
    }

    iterator find(uint32_t ssrc) noexcept {
        return source_for(ssrc) != nullptr
                   ? iterator(&places[ssrc - 1], places.data() + kStreamSlots)
                   : end();
    }
    const_iterator find(uint32_t ssrc) const noexcept {
        return source_for(ssrc) != nullptr
                   ? const_iterator(&places[ssrc - 1], places.data() + kStreamSlots)
                   : end();
    }

    // The source under `ssrc`; throws std::out_of_range when there is none.
    const mapped_type& at(uint32_t ssrc) const {
        if (source_for(ssrc) == nullptr) throw std::out_of_range("no source under this SSRC");
        return places[ssrc - 1].second;
    }
    // The owner under `ssrc`, empty when there is no source; throws std::out_of_range for a key
    // outside 1 to 28, which has no place.
    mapped_type& operator[](uint32_t ssrc) {
        if (ssrc - 1 >= kStreamSlots) throw std::out_of_range("SSRC outside 1..28");
        return places[ssrc - 1].second;
    }

    // Removes the source under `ssrc`; the number of sources removed, 0 or 1.
    size_t erase(uint32_t ssrc) noexcept {
        if (source_for(ssrc) == nullptr) return 0;
        places[ssrc - 1].second.reset();
        return 1;
    }

    size_t size() const noexcept {
        size_t count = 0;
        for (const value_type& place : places)
            count += place.second != nullptr;
        return count;
    }
    bool empty() const noexcept { return size() == 0; }

  private:
    template <size_t... Slot>
    static Places keyed(std::index_sequence<Slot...>) noexcept {
        return {value_type(static_cast<uint32_t>(Slot) + 1, nullptr)...};
    }

    Places places;
};

} // namespace pelkqelta
