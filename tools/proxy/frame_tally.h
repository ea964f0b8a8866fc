// Counts what one direction of a connection carried, for the proxy's summary line: frames per
// code, bytes outside any frame, and sample packets per stream. Fed the bytes as they pass, in
// pieces of any size; it reads only frame headers and the SSRC of sample packets and skips the
// rest, so it costs next to nothing per byte. (Check values are the dissector's business.)
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

namespace pelkqelta::proxy {

class FrameTally {
  public:
    // `requests`: frames of this direction start AA 01; otherwise 55 10.
    explicit FrameTally(bool requests);

    void feed(const uint8_t* bytes, size_t length);

    uint64_t bytes() const { return total_bytes; }
    uint64_t frames() const { return total_frames; }
    uint64_t frames_with_code(uint8_t code) const { return by_code[code]; }
    uint64_t stray_bytes() const { return stray; } // skipped while looking for a frame start
    // Sample packets (code 0x15) by SSRC; index 0 counts SSRCs outside 1..28.
    uint64_t sample_packets(uint32_t ssrc) const { return ssrc <= 28 ? by_ssrc[ssrc] : 0; }

    // "3 frames, 21 bytes: get configuration 1, heartbeat 2" (codes in ascending order), and
    // "; N bytes outside frames" when there were such bytes.
    std::string describe() const;
    // "streams 0:0 120, 1:0 120", or empty when no sample packet passed.
    std::string describe_streams() const;

  private:
    void take_header_byte(uint8_t byte);

    uint8_t start0, start1;
    // The frame being read: its first bytes (header and the RTP SSRC), its length and how many
    // bytes of it have passed.
    std::array<uint8_t, 19> head{};
    size_t seen = 0;
    size_t length = 0;

    uint64_t total_bytes = 0, total_frames = 0, stray = 0;
    std::array<uint64_t, 256> by_code{};
    std::array<uint64_t, 29> by_ssrc{};
};

} // namespace pelkqelta::proxy
