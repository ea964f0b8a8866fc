/**
 * @file pelkqelta/streams.hpp
 * @brief Stream names, sample sizes and the typed view of one packet's samples.
 */
#ifndef PELKQELTA_STREAMS_HPP
#define PELKQELTA_STREAMS_HPP

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <pelkqelta/requires_cxx17.hpp>
#include <stdexcept>
#include <string>

namespace pelkqelta {

/// Number of stream kinds: kinds are 0 to 6.
inline constexpr int kStreamKinds = 7;
/// Number of streams of each kind: indexes are 0 to 3.
inline constexpr int kStreamIndexes = 4;
/// Number of streams of a hub: kStreamKinds * kStreamIndexes.
inline constexpr int kStreamSlots = kStreamKinds * kStreamIndexes;

/**
 * @brief Named stream kinds. Each name tells the shape of the kind's samples: a pair holds two
 *        32-bit words (8 bytes), a single one word (4 bytes), a quad four words (16 bytes).
 */
namespace kind {
inline constexpr int pair0 = 0;   ///< Kind 0: two words per sample.
inline constexpr int single1 = 1; ///< Kind 1: one word per sample.
inline constexpr int pair2 = 2;   ///< Kind 2: two words per sample.
inline constexpr int pair3 = 3;   ///< Kind 3: two words per sample.
inline constexpr int quad4 = 4;   ///< Kind 4: four words per sample.
inline constexpr int pair5 = 5;   ///< Kind 5: two words per sample.
inline constexpr int pair6 = 6;   ///< Kind 6: two words per sample.
} // namespace kind

/// Bytes of one sample of stream kind `kind`: 4 for kind 1, 16 for kind 4, 8 for the others.
/// Throws std::out_of_range for a kind outside 0..6.
constexpr int bytes_per_sample(int kind) {
    if (kind < 0 || kind >= kStreamKinds) {
        throw std::out_of_range("stream kind " + std::to_string(kind) + " is out of range (0..6)");
    }
    return kind == 1 ? 4 : kind == 4 ? 16 : 8;
}

/// 32-bit words of one sample of stream kind `kind` (bytes_per_sample / 4). Throws
/// std::out_of_range for a kind outside 0..6.
constexpr int words_per_sample(int kind) {
    return bytes_per_sample(kind) / 4;
}

/**
 * @brief One stream of a hub: its kind (0..6) and its index (0..3).
 *
 * Every StreamId names a stream that exists: the constructor and from_slot() check their
 * arguments, and the members can be read but not changed. StreamIds are ordered by slot and
 * hashed by slot, so they serve as keys of std::map and std::unordered_map.
 */
class StreamId {
  public:
    /// The stream (kind, index); throws std::out_of_range when either is out of range.
    constexpr StreamId(int kind, int index)
        : kind_(checked_kind(kind)), index_(checked_index(index)) {}
    /// The stream with slot `slot` (0..27); throws std::out_of_range otherwise.
    static constexpr StreamId from_slot(int slot) {
        if (slot < 0 || slot >= kStreamSlots) {
            throw std::out_of_range("stream slot " + std::to_string(slot) +
                                    " is out of range (0..27)");
        }
        return StreamId(slot / kStreamIndexes, slot % kStreamIndexes);
    }

    /// Stream kind, 0..6.
    constexpr int kind() const noexcept { return kind_; }
    /// Stream index, 0..3.
    constexpr int index() const noexcept { return index_; }
    /// The stream's slot, kind * 4 + index (0..27).
    constexpr int slot() const noexcept { return kind_ * kStreamIndexes + index_; }
    /// The SSRC of the stream's RTP packets, slot + 1.
    constexpr uint32_t ssrc() const noexcept { return static_cast<uint32_t>(slot() + 1); }
    /// Bytes of one of the stream's samples, as pelkqelta::bytes_per_sample(kind()); a StreamId
    /// always names a stream that exists, so this needs no check and cannot throw.
    constexpr int bytes_per_sample() const noexcept { return kind_ == 1 ? 4 : kind_ == 4 ? 16 : 8; }

    /// Streams are equal when kind and index are.
    friend constexpr bool operator==(StreamId a, StreamId b) noexcept {
        return a.slot() == b.slot();
    }
    /// Streams differ when kind or index do.
    friend constexpr bool operator!=(StreamId a, StreamId b) noexcept { return !(a == b); }
    /// Streams are ordered by slot: by kind, then by index.
    friend constexpr bool operator<(StreamId a, StreamId b) noexcept { return a.slot() < b.slot(); }
    /// See operator<.
    friend constexpr bool operator>(StreamId a, StreamId b) noexcept { return b < a; }
    /// See operator<.
    friend constexpr bool operator<=(StreamId a, StreamId b) noexcept { return !(b < a); }
    /// See operator<.
    friend constexpr bool operator>=(StreamId a, StreamId b) noexcept { return !(a < b); }

  private:
    static constexpr int checked_kind(int kind) {
        if (kind < 0 || kind >= kStreamKinds) {
            throw std::out_of_range("stream kind " + std::to_string(kind) +
                                    " is out of range (0..6)");
        }
        return kind;
    }
    static constexpr int checked_index(int index) {
        if (index < 0 || index >= kStreamIndexes) {
            throw std::out_of_range("stream index " + std::to_string(index) +
                                    " is out of range (0..3)");
        }
        return index;
    }

    int kind_;
    int index_;
};

/**
 * @brief The samples of one RTP packet of one stream, as handed to a sample callable.
 *
 * A view: the bytes belong to the library and are valid only while the callable that received
 * the block runs. Copy what you need to keep. Samples are whole, unaligned, in the hub's byte
 * order: each sample is words_per_sample() little-endian 32-bit words, read with u32(), i32() or
 * f32() (the simulator sends floats).
 *
 * Beside the samples a block carries its packet's RTP sequence number and timestamp, and, when
 * a Session delivers it, its place in time (timed()): the host time of each sample from the
 * fit of the hub's clock (see SampleClock), the connection it came over and the gap before it.
 */
class SampleBlock {
  public:
    /// A view of `count` samples of `stream` starting at `data`, of a packet with RTP
    /// sequence number `sequence` and timestamp `timestamp`.
    SampleBlock(StreamId stream, const uint8_t* data, uint32_t count, uint16_t sequence = 0,
                uint32_t timestamp = 0) noexcept
        : stream_(stream), data_(data), count_(count), bytes_per_sample_(stream.bytes_per_sample()),
          sequence_(sequence), timestamp_(timestamp) {}

    /// Where a block lies in time, as a Session finds it out.
    struct Timing {
        /// Steady-clock ns (since its epoch) of the first sample.
        int64_t steady_ns = 0;
        /// Host ns from one sample to the next: the estimated period of the hub's clock; 0
        /// for a stream's very first packet, before a second one has shown the hub's rate
        /// (a later segment starts from the rate of the one before).
        double period_ns = 0;
        /// System time minus steady time, ns, when the block was delivered.
        int64_t system_offset_ns = 0;
        /// The connection the packet came over, counted from 1.
        uint64_t connection = 0;
        /// Samples missing right before this block (a gap: the hub's timestamps skipped them).
        uint64_t gap_samples = 0;
        /// Sequence numbers skipped right before this block.
        uint32_t lost_packets = 0;
        /// The stream's segment, counted from 0; a segment begins with each connection and
        /// wherever the hub's timestamps went back.
        uint32_t segment = 0;
        /// Whether this block begins a segment.
        bool new_segment = false;
    };

    /// The same block with `timing` (which must outlive it).
    SampleBlock with_timing(const Timing& timing) const noexcept {
        SampleBlock timed = *this;
        timed.timing_ = &timing;
        return timed;
    }

    /// The packet's RTP sequence number.
    uint16_t sequence() const noexcept { return sequence_; }
    /// The packet's RTP timestamp: the hub's sample clock at the first sample.
    uint32_t timestamp() const noexcept { return timestamp_; }
    /// Whether the block knows its place in time (it came through a Session).
    bool timed() const noexcept { return timing_ != nullptr; }
    /// The block's place in time; throws std::logic_error when it has none (not timed()).
    const Timing& timing() const {
        if (timing_ == nullptr) throw std::logic_error("this sample block carries no times");
        return *timing_;
    }
    /// Host time of sample `sample` on the steady clock (see timing(); sample may be count(),
    /// the time the next packet's first sample is due).
    std::chrono::steady_clock::time_point steady_time(uint32_t sample) const {
        return std::chrono::steady_clock::time_point(
            std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                std::chrono::nanoseconds(steady_time_ns(sample))));
    }
    /// Host time of sample `sample` on the steady clock, in ns since its epoch.
    int64_t steady_time_ns(uint32_t sample) const {
        const Timing& t = timing();
        return t.steady_ns + static_cast<int64_t>(t.period_ns * static_cast<double>(sample));
    }
    /// Host time of sample `sample` on the system clock, in ns since 1970-01-01 UTC.
    int64_t system_time_ns(uint32_t sample) const {
        return steady_time_ns(sample) + timing().system_offset_ns;
    }

    /// The stream the samples belong to.
    StreamId stream() const noexcept { return stream_; }
    /// Number of samples.
    uint32_t count() const noexcept { return count_; }
    /// Bytes of one sample.
    int bytes_per_sample() const noexcept { return bytes_per_sample_; }
    /// 32-bit words of one sample.
    int words_per_sample() const noexcept { return bytes_per_sample_ / 4; }
    /// The first byte of the first sample: raw, unaligned, in the hub's byte order.
    const uint8_t* data() const noexcept { return data_; }
    /// Number of bytes: count() * bytes_per_sample().
    size_t size_bytes() const noexcept {
        return static_cast<size_t>(count_) * static_cast<size_t>(bytes_per_sample_);
    }
    /// The first byte (for range-based loops over the bytes).
    const uint8_t* begin() const noexcept { return data_; }
    /// One past the last byte.
    const uint8_t* end() const noexcept { return data_ + size_bytes(); }
    /// True when the block holds no sample (a packet may carry none).
    bool empty() const noexcept { return count_ == 0; }

    /// The first byte of sample `sample`; throws std::out_of_range past the last sample.
    const uint8_t* sample(uint32_t sample) const {
        if (sample >= count_) {
            throw std::out_of_range("sample " + std::to_string(sample) + " of " +
                                    std::to_string(count_));
        }
        return data_ + static_cast<size_t>(sample) * static_cast<size_t>(bytes_per_sample_);
    }
    /// Word `word` of sample `sample` as an unsigned integer (little-endian); throws
    /// std::out_of_range when either is out of range.
    uint32_t u32(uint32_t sample, int word) const {
        if (word < 0 || word >= words_per_sample()) {
            throw std::out_of_range("word " + std::to_string(word) + " of a " +
                                    std::to_string(words_per_sample()) + "-word sample");
        }
        const uint8_t* at = this->sample(sample) + word * 4;
        return static_cast<uint32_t>(at[0]) | static_cast<uint32_t>(at[1]) << 8 |
               static_cast<uint32_t>(at[2]) << 16 | static_cast<uint32_t>(at[3]) << 24;
    }
    /// Word `word` of sample `sample` as a signed (two's complement) integer.
    int32_t i32(uint32_t sample, int word) const {
        const uint32_t bits = u32(sample, word);
        int32_t value = 0;
        std::memcpy(&value, &bits, sizeof value);
        return value;
    }
    /// Word `word` of sample `sample` as an IEEE-754 single-precision float.
    float f32(uint32_t sample, int word) const {
        const uint32_t bits = u32(sample, word);
        float value = 0;
        std::memcpy(&value, &bits, sizeof value);
        return value;
    }

  private:
    StreamId stream_;
    const uint8_t* data_;
    uint32_t count_;
    int bytes_per_sample_;
    uint16_t sequence_;
    uint32_t timestamp_;
    const Timing* timing_ = nullptr;
};

} // namespace pelkqelta

namespace std {
/// Hashes a StreamId by its slot, for unordered containers.
template <>
struct hash<pelkqelta::StreamId> {
    /// The hash of `stream`.
    size_t operator()(pelkqelta::StreamId stream) const noexcept {
        return hash<int>{}(stream.slot());
    }
};
} // namespace std

#endif // PELKQELTA_STREAMS_HPP
