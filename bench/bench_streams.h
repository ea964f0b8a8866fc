// Hub-side byte streams for the benchmarks: NOTE_SAMPLES frames built once, up front, so that
// producing the bytes costs nothing while a receiver is being measured.
#pragma once

#include "link/commands.h"
#include "link/crc5.h"
#include "link/frame_format.h"
#include "streaming/sample_routing.h"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

namespace pelkqelta::bench {

using Bytes = std::vector<uint8_t>;

// The stream every benchmark registers: kind 1 (4-byte samples), index 0. Its SSRC is the slot
// number plus one.
inline constexpr int kStreamKind = 1;
inline constexpr int kStreamIndex = 0;
inline constexpr uint32_t kStreamSsrc = kStreamKind * pelkqelta::kStreamIndexes + kStreamIndex + 1;
inline constexpr uint32_t kSampleSize = pelkqelta::bytes_per_sample_of_kind(kStreamKind);

// Whole samples in an RTP packet of `packet_size` bytes (header included).
constexpr uint64_t samples_per_packet(size_t packet_size) {
    return (packet_size - pelkqelta::kRtpHeaderSize) / kSampleSize;
}

// Appends one frame with `payload` to `out`: a hub frame (55 10), or a request (AA 01) when
// `request` is set. Header-only, so that programs linking the shared object, which exports
// nothing but the C interface, can use it.
inline void append_frame(Bytes& out, uint8_t code, const uint8_t* payload, size_t length,
                         uint8_t sequence = 0, bool request = false) {
    using namespace pelkqelta;
    const size_t total = kHeaderSize + length;
    uint8_t header[kHeaderSize] = {request ? kRequestStart0 : kResponseStart0,
                                   request ? kRequestStart1 : kResponseStart1,
                                   sequence,
                                   code,
                                   static_cast<uint8_t>(total >> 8),
                                   static_cast<uint8_t>(total),
                                   0};
    header[6] =
        crc5_finalize(crc5_update(crc5_update(kCrc5Start, header, kHeaderSize), payload, length));
    for (const uint8_t byte : header)
        out.push_back(byte);
    if (length != 0) out.insert(out.end(), payload, payload + length);
}

inline Bytes hub_frame(uint8_t code, const Bytes& payload = {}) {
    Bytes out;
    append_frame(out, code, payload.data(), payload.size());
    return out;
}

inline Bytes request_frame(uint8_t code, const Bytes& payload = {}) {
    Bytes out;
    append_frame(out, code, payload.data(), payload.size(), 0, true);
    return out;
}

// Appends `frames` NOTE_SAMPLES frames, each carrying one RTP packet of `packet_size` bytes
// (12-byte header, then samples) for `ssrc`, with running sequence numbers and timestamps.
inline void append_sample_frames(Bytes& out, size_t packet_size, size_t frames,
                                 uint32_t ssrc = kStreamSsrc, uint32_t first_sequence = 0) {
    Bytes packet(packet_size);
    for (size_t i = pelkqelta::kRtpHeaderSize; i < packet_size; ++i) {
        packet[i] = static_cast<uint8_t>(i * 7);
    }
    for (size_t n = 0; n < frames; ++n) {
        const uint32_t sequence = first_sequence + static_cast<uint32_t>(n);
        const uint32_t timestamp =
            sequence * static_cast<uint32_t>(samples_per_packet(packet_size));
        packet[0] = 0x80;
        packet[1] = 0x60;
        packet[2] = static_cast<uint8_t>(sequence >> 8);
        packet[3] = static_cast<uint8_t>(sequence);
        for (int b = 0; b < 4; ++b) {
            packet[4 + b] = static_cast<uint8_t>(timestamp >> (24 - 8 * b));
            packet[8 + b] = static_cast<uint8_t>(ssrc >> (24 - 8 * b));
        }
        append_frame(out, pelkqelta::NOTE_SAMPLES, packet.data(), packet.size(),
                     static_cast<uint8_t>(n & 0x7F));
    }
}

// A block of whole sample frames of at least `min_bytes` bytes.
inline Bytes sample_block(size_t packet_size, size_t min_bytes, size_t* frames_out = nullptr) {
    const size_t frame_size = pelkqelta::kHeaderSize + packet_size;
    const size_t frames = (min_bytes + frame_size - 1) / frame_size;
    Bytes block;
    block.reserve(frames * frame_size);
    append_sample_frames(block, packet_size, frames);
    if (frames_out != nullptr) *frames_out = frames;
    return block;
}

} // namespace pelkqelta::bench
