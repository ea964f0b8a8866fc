/*
 * Builds frames and packets as plain byte vectors. hub_frame goes through the library's own
 * build_frame_header, whereas request_frame lays out its header by hand and takes only the
 * checksum from the library. hub_frame_with_length and rtp_packet also write their headers byte by
 * byte and share concatenated with request_frame.
 */
#include "support/hub_frames.h"

#include "link/crc5.h"
#include "link/frame_format.h"

#include <algorithm>
#include <array>
#include <cstddef>

namespace pelkqelta::test {
namespace {

// `head` followed by `body`.
template <size_t N>
Bytes concatenated(const std::array<uint8_t, N>& head, const Bytes& body) {
    Bytes all(head.begin(), head.end());
    // Sized first, so the copy has room to write; an empty body leaves just the head.
    all.resize(N + body.size());
    std::copy(body.begin(), body.end(), all.begin() + N);
    return all;
}

} // namespace

Bytes hub_frame(uint8_t code, const Bytes& payload, uint8_t sequence) {
    Bytes frame(pelkqelta::kHeaderSize);
    pelkqelta::build_frame_header(frame.data(), pelkqelta::kResponseStart0,
                                  pelkqelta::kResponseStart1, sequence, code, payload.data(),
                                  payload.size());
    frame.insert(frame.end(), payload.begin(), payload.end());
    return frame;
}

Bytes hub_frame_with_length(uint8_t code, uint16_t total_length, const Bytes& payload) {
    // The claimed length goes in unchecked, high byte first: 0x0123 becomes 01 23. The check byte
    // stays 0, as no CRC is computed here.
    return concatenated(std::array<uint8_t, 7>{0x55, 0x10, 0x00, code,
                                               static_cast<uint8_t>(total_length >> 8),
                                               static_cast<uint8_t>(total_length), 0x00},
                        payload);
}

Bytes rtp_packet(uint16_t sequence, uint32_t timestamp, uint32_t ssrc, const Bytes& samples) {
    // 0x80 is RTP version 2 without padding, extension or contributing sources; 0x60 is payload
    // type 96 with the marker bit clear. The other fields are big-endian.
    return concatenated(
        std::array<uint8_t, 12>{
            0x80, 0x60, static_cast<uint8_t>(sequence >> 8), static_cast<uint8_t>(sequence),
            static_cast<uint8_t>(timestamp >> 24), static_cast<uint8_t>(timestamp >> 16),
            static_cast<uint8_t>(timestamp >> 8), static_cast<uint8_t>(timestamp),
            static_cast<uint8_t>(ssrc >> 24), static_cast<uint8_t>(ssrc >> 16),
            static_cast<uint8_t>(ssrc >> 8), static_cast<uint8_t>(ssrc)},
        samples);
}

Bytes request_frame(uint8_t code, const Bytes& payload, uint8_t sequence) {
    // The length on the wire counts the header as well as the payload.
    const size_t total = pelkqelta::kHeaderSize + payload.size();
    Bytes frame = concatenated(std::array<uint8_t, 7>{0xAA, 0x01, sequence, code,
                                                      static_cast<uint8_t>(total >> 8),
                                                      static_cast<uint8_t>(total), 0x00},
                               payload);
    // Must come last: the CRC covers the payload too and is taken while byte 6 is still 0.
    frame[6] = pelkqelta::crc5_of(frame.data(), frame.size());
    return frame;
}

Bytes join(std::initializer_list<Bytes> parts) {
    Bytes all;
    for (const Bytes& part : parts)
        all.insert(all.end(), part.begin(), part.end());
    return all;
}

} // namespace pelkqelta::test
