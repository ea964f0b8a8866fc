// Counts what one direction of a connection carried, for the proxy's summary line: frames per
// code, frames with a bad check value, bytes outside any frame, sample packets per stream and a
// frame still incomplete at the end. Fed the bytes as they pass, in pieces of any size; it keeps
// only each frame's header and the SSRC of sample packets, and finds frames with the same rules
// as every other reader of the protocol (a frame with a bad check value is counted as a frame).
#pragma once

#include "frame_scanner.h"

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
    uint64_t bad_check_values() const { return bad_checks; }
    uint64_t stray_bytes() const { return stray; } // skipped while looking for a frame start
    // Bytes of a frame that has begun and not ended (yet).
    size_t incomplete_bytes() const { return follower.pending(); }
    // Sample packets (code 0x15) by SSRC; index 0 counts SSRCs outside 1..28.
    uint64_t sample_packets(uint32_t ssrc) const { return ssrc <= 28 ? by_ssrc[ssrc] : 0; }

    // "3 frames, 21 bytes: get configuration 1, heartbeat 2" (codes in ascending order), then
    // when there were any: "; N with a bad check value", "; N bytes outside frames" and
    // "; an incomplete frame of N bytes at the end" (of M bytes, when its header is complete).
    std::string describe() const;
    // "streams 0:0 120, 1:0 120", or empty when no sample packet passed.
    std::string describe_streams() const;

  private:
    struct Counter {
        FrameTally& tally;
        void frame(const uint8_t* prefix, size_t length, bool check_ok);
        void stray(size_t count) { tally.stray += count; }
        void impossible_length(uint8_t, size_t) { tally.stray += 2; } // its start bytes
    };

    protocol::FrameFollower follower;
    uint64_t total_bytes = 0, total_frames = 0, stray = 0, bad_checks = 0;
    std::array<uint64_t, 256> by_code{};
    std::array<uint64_t, 29> by_ssrc{};
};

} // namespace pelkqelta::proxy
