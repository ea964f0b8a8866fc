// Finds the frames in one direction's byte stream, with the one set of rules that every reader
// of the protocol in the tools shares: the hub's request parser, the proxy's tally, the replay's
// loader and the benchmark's receiver. Header-only and without I/O; only a CheckIndex holds
// memory, allocated once by its owner.
//
// What changes between readers are parameters: the start bytes (requests AA 01, hub frames
// 55 10), the longest frame taken, and what a wrong check value means (ignored, flagged or no
// frame). What never changes is the resynchronisation: bytes before a start-byte pair are stray;
// a header whose length is impossible, and (when rejected) a frame whose check value is wrong,
// lose their two start bytes and the search goes on right after them, so a frame behind
// garbage, or hidden inside a bad frame, is still found.
//
// Two forms of the same rules:
//  - scan_front() looks at bytes the caller holds and says what lies at their front; given a
//    CheckIndex over those bytes it judges any frame's check value in constant time, so that
//    headers every few bytes claiming long frames cost no more than any other bytes;
//  - FrameFollower follows frames through bytes that pass in pieces and are not kept (a proxy
//    forwarding gigabytes), holding only the first bytes of the frame it is in.
#pragma once

#include "link/crc5.h"
#include "link/frame_format.h"

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

namespace pelkqelta::protocol {

enum class Check : uint8_t {
    ignore, // not computed: every frame with a possible header is taken as good
    flag,   // computed; a frame with a wrong value is still a frame, marked bad
    reject, // computed; a frame with a wrong value is none: its start bytes are skipped
};

struct ScanRules {
    uint8_t start0 = kRequestStart0;
    uint8_t start1 = kRequestStart1;
    size_t max_length = kMaxFrameSize; // the longest frame taken, kHeaderSize..kMaxFrameSize
    Check check = Check::reject;
};

constexpr ScanRules request_rules(size_t max_length, Check check) {
    return {kRequestStart0, kRequestStart1, max_length, check};
}
constexpr ScanRules hub_rules(Check check) {
    return {kResponseStart0, kResponseStart1, kMaxFrameSize, check};
}

enum class Found : uint8_t {
    frame,        // a frame of `length` bytes (`consumed`)
    stray,        // `consumed` bytes that begin no frame
    short_length, // a header claiming `length` below the header's own size; 2 bytes consumed
    long_length,  // a header claiming `length` beyond the rules' longest; 2 bytes consumed
    bad_check,    // (Check::reject) a frame whose check value is wrong; 2 bytes consumed
    incomplete,   // the bytes may begin a frame but end first; nothing consumed
};

struct Scanned {
    Found found;
    size_t consumed = 0;
    size_t length = 0;    // from the header, when the bytes hold one
    uint8_t code = 0;     // from the header, when the bytes hold one
    bool check_ok = true; // frame: false only under Check::flag
    uint8_t check = 0;    // the check value found (frame, bad_check)
    uint8_t expected = 0; // the check value due (frame, bad_check), unless Check::ignore
};

// The check value's register after the header, taken with its check byte as 0.
inline uint8_t check_register_of_header(const uint8_t* header) noexcept {
    uint8_t copy[kHeaderSize];
    std::memcpy(copy, header, kHeaderSize);
    copy[6] = 0;
    return crc5_update(kCrc5Start, copy, kHeaderSize);
}

// The check value due for the whole frame of `length` bytes at `frame`.
inline uint8_t check_value_of(const uint8_t* frame, size_t length) noexcept {
    const uint8_t reg = check_register_of_header(frame);
    return crc5_finalize(crc5_update(reg, frame + kHeaderSize, length - kHeaderSize));
}

inline size_t header_length(const uint8_t* header) noexcept {
    return (size_t{header[4]} << 8) | header[5];
}

namespace detail {

// The check value's register is linear in the bytes: running `count` zero bytes through a
// register r gives A^count(r) for one fixed map A, and bytes starting from r give A^count(r)
// xor what the same bytes give from 0. A is a 5-bit map whose powers repeat every 31 steps,
// so any A^count is one lookup.
inline constexpr size_t kZeroRunPeriod = 31;

struct ZeroRunTable {
    std::array<std::array<uint8_t, 32>, kZeroRunPeriod> after{}; // [count][register >> 3]
};

constexpr ZeroRunTable make_zero_run_table() {
    ZeroRunTable table{};
    for (unsigned r = 0; r < 32; ++r) {
        uint8_t reg = static_cast<uint8_t>(r << 3);
        for (size_t count = 0; count < kZeroRunPeriod; ++count) {
            table.after[count][r] = reg;
            reg = kCrc5Table[reg >> 3];
        }
    }
    return table;
}

inline constexpr ZeroRunTable kZeroRuns = make_zero_run_table();

constexpr bool zero_runs_repeat() {
    for (unsigned r = 0; r < 32; ++r) {
        uint8_t reg = static_cast<uint8_t>(r << 3);
        for (size_t count = 0; count < kZeroRunPeriod; ++count)
            reg = kCrc5Table[reg >> 3];
        if (reg != (r << 3)) return false;
    }
    return true;
}
static_assert(zero_runs_repeat(), "the register after zero bytes must repeat every 31 bytes");

constexpr uint8_t after_zero_bytes(uint8_t reg, size_t count) noexcept {
    return kZeroRuns.after[count % kZeroRunPeriod][reg >> 3];
}

} // namespace detail

// The check value of any frame inside one run of held bytes, each in constant time: the
// registers over every prefix of the bytes (computed once, as far as a question needs) give
// the register over any stretch. Without it, every header claiming L bytes costs L steps, and
// headers a few bytes apart make a scan cost L times its input.
//
// The bytes may lose their front (drop_front(), after the owner moved them down); the
// prefixes kept stay valid, as they only ever enter in pairs.
class CheckIndex {
  public:
    // `capacity`: the most bytes the run ever holds.
    explicit CheckIndex(size_t capacity = 0) : prefix(capacity + 1) {}

    // Forgets every prefix: the bytes are new. `capacity` grows the index when it is larger.
    void restart(size_t capacity = 0) {
        if (capacity + 1 > prefix.size()) prefix.assign(capacity + 1, 0);
        done = 0;
    }
    // The first `count` bytes are gone and the rest moved down by `count`.
    void drop_front(size_t count) {
        count = std::min(count, done);
        std::memmove(prefix.data(), prefix.data() + count, done - count + 1);
        done -= count;
    }

    // The check value due for the frame of `length` bytes at `at` of the run starting at
    // `base`; the frame must lie within the index's capacity.
    uint8_t check_value_of(const uint8_t* base, size_t at, size_t length) noexcept {
        const size_t end = at + length;
        for (; done < end; ++done)
            prefix[done + 1] = kCrc5Table[(prefix[done] >> 3) ^ base[done]];
        // One step is table[reg >> 3] ^ table[byte], and the table is linear, so the frame's
        // register is the sum of three parts: its bytes run from a zero register (two prefixes),
        // its check byte taken out (that byte's term, carried through the bytes after it), and
        // the starting register carried through all of them.
        uint8_t reg = prefix[end] ^ detail::after_zero_bytes(prefix[at], length);
        reg ^= detail::after_zero_bytes(kCrc5Table[base[at + 6]], length - kHeaderSize);
        reg ^= detail::after_zero_bytes(kCrc5Start, length);
        return crc5_finalize(reg);
    }

  private:
    std::vector<uint8_t> prefix; // [i]: the register over the first i bytes, from any start
    size_t done = 0;             // prefixes known: [0..done]
};

// What lies at the front of the `size` bytes at `bytes`. `check_value(frame, length)` gives the
// check value due for a whole frame.
template <class CheckValue>
Scanned scan_front(const uint8_t* bytes, size_t size, const ScanRules& rules,
                   CheckValue&& check_value) noexcept {
    size_t stray = 0;
    while (stray < size &&
           (bytes[stray] != rules.start0 || (stray + 1 < size && bytes[stray + 1] != rules.start1)))
        ++stray;
    if (stray != 0) return {Found::stray, stray};
    if (size < kHeaderSize) return {Found::incomplete};

    Scanned s{Found::incomplete};
    s.length = header_length(bytes);
    s.code = bytes[3];
    if (s.length < kHeaderSize || s.length > rules.max_length) {
        s.found = s.length < kHeaderSize ? Found::short_length : Found::long_length;
        s.consumed = 2;
        return s;
    }
    if (size < s.length) return s;
    s.check = bytes[6];
    if (rules.check != Check::ignore) {
        s.expected = check_value(bytes, s.length);
        s.check_ok = s.check == s.expected;
    }
    if (!s.check_ok && rules.check == Check::reject) {
        s.found = Found::bad_check;
        s.check_ok = true;
        s.consumed = 2;
        return s;
    }
    s.found = Found::frame;
    s.consumed = s.length;
    return s;
}

inline Scanned scan_front(const uint8_t* bytes, size_t size, const ScanRules& rules) noexcept {
    return scan_front(bytes, size, rules, check_value_of);
}

// The same over bytes indexed by `index` from `base`, looking at their front from `at` on.
inline Scanned scan_front(const uint8_t* base, size_t at, size_t size, const ScanRules& rules,
                          CheckIndex& index) noexcept {
    return scan_front(base + at, size, rules, [&](const uint8_t* frame, size_t length) {
        return index.check_value_of(base, static_cast<size_t>(frame - base), length);
    });
}

// Follows the frames of a stream fed in pieces of any size, keeping none of the bytes but the
// first kKeptPrefix of the current frame: enough for the header and a sample packet's RTP
// header. Under Check::reject it flags instead: a frame that has passed cannot be searched
// again. Every result depends only on the bytes, never on the pieces.
//
// The sink is called as
//   frame(const uint8_t* prefix, size_t length, bool check_ok)  the first min(length,
//                                                                 kKeptPrefix) bytes of a frame
//   stray(size_t count)                                         bytes that begin no frame
//   impossible_length(uint8_t code, size_t length)              a header no frame can have
class FrameFollower {
  public:
    static constexpr size_t kKeptPrefix = kHeaderSize + 12;

    explicit FrameFollower(ScanRules scan_rules) : rules(scan_rules) {
        if (rules.check == Check::reject) rules.check = Check::flag;
    }

    template <class Sink>
    void feed(const uint8_t* bytes, size_t count, Sink& sink) {
        while (count > 0) {
            size_t used;
            if (have == 0) {
                used = scan_piece(bytes, count, sink);
            } else if (length == 0) {
                used = 1;
                take_header_byte(*bytes, sink);
            } else {
                used = std::min(length - have, count);
                take_body(bytes, used, sink);
            }
            bytes += used;
            count -= used;
        }
    }

    // Bytes of a frame (or of its header) that has begun but not ended yet.
    size_t pending() const { return have; }
    // The length in the pending frame's header, or 0 while the header is incomplete.
    size_t pending_length() const { return length; }

  private:
    // With nothing pending: the frames, stray bytes and bad headers wholly inside the piece
    // straight from it, the start of a frame that runs past its end into `head`.
    template <class Sink>
    size_t scan_piece(const uint8_t* bytes, size_t count, Sink& sink) {
        const Scanned s = scan_front(bytes, count, rules);
        switch (s.found) {
        case Found::frame:
            sink.frame(bytes, s.length, s.check_ok);
            return s.consumed;
        case Found::stray:
            sink.stray(s.consumed);
            return s.consumed;
        case Found::short_length:
        case Found::long_length:
            sink.impossible_length(s.code, s.length);
            return s.consumed;
        case Found::bad_check: // not under the follower's rules
        case Found::incomplete:
            break;
        }
        have = std::min(count, kKeptPrefix);
        std::memcpy(head, bytes, have);
        if (s.length == 0) return count; // only a part of the header: wait for the rest
        length = s.length;
        if (rules.check != Check::ignore) {
            reg = check_register_of_header(bytes);
            reg = crc5_update(reg, bytes + kHeaderSize, count - kHeaderSize);
        }
        have = count;
        return count;
    }

    // A header arriving in pieces: judged again after every byte, with the same rules.
    template <class Sink>
    void take_header_byte(uint8_t byte, Sink& sink) {
        head[have++] = byte;
        for (;;) {
            const Scanned s = scan_front(head, have, rules);
            size_t drop = 0;
            switch (s.found) {
            case Found::frame: // a frame of the header alone
                sink.frame(head, s.length, s.check_ok);
                have = 0;
                return;
            case Found::stray:
                sink.stray(s.consumed);
                drop = s.consumed;
                break;
            case Found::short_length:
            case Found::long_length:
                sink.impossible_length(s.code, s.length);
                drop = s.consumed;
                break;
            case Found::bad_check:
            case Found::incomplete:
                if (s.length != 0) {
                    length = s.length;
                    if (rules.check != Check::ignore) reg = check_register_of_header(head);
                }
                return;
            }
            have -= drop;
            std::memmove(head, head + drop, have);
            if (have == 0) return;
        }
    }

    template <class Sink>
    void take_body(const uint8_t* bytes, size_t count, Sink& sink) {
        if (have < kKeptPrefix) {
            const size_t kept = std::min(count, kKeptPrefix - have);
            std::memcpy(head + have, bytes, kept);
        }
        if (rules.check != Check::ignore) reg = crc5_update(reg, bytes, count);
        have += count;
        if (have < length) return;
        const bool ok = rules.check == Check::ignore || crc5_finalize(reg) == head[6];
        sink.frame(head, length, ok);
        have = 0;
        length = 0;
    }

    ScanRules rules;
    uint8_t head[kKeptPrefix] = {};
    size_t have = 0;   // bytes of the current frame seen so far
    size_t length = 0; // its length, once its header is complete
    uint8_t reg = 0;   // the check value's register over the bytes seen
};

} // namespace pelkqelta::protocol
