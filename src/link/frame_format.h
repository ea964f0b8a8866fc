// The frame header shared by both directions: two start bytes, a 7-bit sequence number, the
// code, the big-endian total length (header included) and a CRC-5 check value.
#pragma once

#include "link/commands.h"

#include <cstddef>
#include <cstdint>

namespace pelkqelta {

inline constexpr size_t kHeaderSize = 7;
inline constexpr size_t kMaxFrameSize = 65535;
inline constexpr size_t kMaxPayloadSize = kMaxFrameSize - kHeaderSize;

inline constexpr uint8_t kRequestStart0 = 0xAA;
inline constexpr uint8_t kRequestStart1 = 0x01;
inline constexpr uint8_t kResponseStart0 = 0x55;
inline constexpr uint8_t kResponseStart1 = 0x10;

// Writes a complete header for `code` with `sequence` into `header`; the check value covers the
// header (check byte 0) followed by the payload. Both directions use it, with their start bytes.
void build_frame_header(uint8_t* header, uint8_t start0, uint8_t start1, uint8_t sequence,
                        uint8_t code, const uint8_t* payload, size_t payload_length) noexcept;

// A request header: takes the counter's value and advances the counter modulo 128.
inline void build_request_header(uint8_t* header, uint8_t& sequence, uint8_t code,
                                 const uint8_t* payload, size_t payload_length) noexcept {
    const uint8_t taken = sequence;
    sequence = static_cast<uint8_t>((taken + 1) & 0x7F);
    build_frame_header(header, kRequestStart0, kRequestStart1, taken, code, payload,
                       payload_length);
}

// Whether a response frame of `length` bytes accepts an acknowledged command.
inline bool is_acknowledgement(const uint8_t* frame, int32_t length) noexcept {
    return length >= 8 && frame[kHeaderSize] == kAcknowledged;
}

} // namespace pelkqelta
