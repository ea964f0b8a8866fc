// Builders of the bytes a hub sends, for scripting test hubs, and of the requests a client
// sends, for comparing with what a client wrote.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <vector>

namespace pelkqelta::test {

using Bytes = std::vector<uint8_t>;

// A well-formed hub frame: 55 10, sequence, code, big-endian total length, CRC-5, payload.
Bytes hub_frame(uint8_t code, const Bytes& payload = {}, uint8_t sequence = 0);
// A hub frame header that claims `total_length`, with the given payload bytes after it (which
// need not match the claim).
Bytes hub_frame_with_length(uint8_t code, uint16_t total_length, const Bytes& payload = {});
// An RTP packet: version 2 header with `sequence`, `timestamp` and `ssrc`, then `samples`.
Bytes rtp_packet(uint16_t sequence, uint32_t timestamp, uint32_t ssrc, const Bytes& samples);
// A request frame put together by hand: AA 01, sequence, code, big-endian total length, CRC-5
// over the whole frame with the check byte 0, payload.
Bytes request_frame(uint8_t code, const Bytes& payload = {}, uint8_t sequence = 0);
// Concatenation.
Bytes join(std::initializer_list<Bytes> parts);

} // namespace pelkqelta::test
