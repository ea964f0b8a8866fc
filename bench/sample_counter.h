// The hand-written receiver the library's receive path is measured against: it counts the samples
// of one stream with the tools' frame follower, which keeps each frame's first 19 bytes (header
// and RTP header, for the code and the SSRC) and skips the rest; check values are not computed, as
// the plainest correct parser would not. State carries over between the pieces it is fed.
#pragma once

#include "bench_streams.h"
#include "frame_scanner.h"

#include <cstddef>
#include <cstdint>

namespace pelkqelta::bench {

class SampleCounter {
  public:
    void feed(const uint8_t* in, size_t count) { follower.feed(in, count, *this); }
    uint64_t samples = 0;
    bool bad = false;

    void frame(const uint8_t* head, size_t length, bool) {
        if (length >= kPrefix && head[3] == pelkqelta::NOTE_SAMPLES) {
            const uint32_t ssrc = static_cast<uint32_t>(head[15]) << 24 |
                                  static_cast<uint32_t>(head[16]) << 16 |
                                  static_cast<uint32_t>(head[17]) << 8 | head[18];
            if (ssrc == kStreamSsrc) samples += (length - kPrefix) / kSampleSize;
        }
    }
    // A stream of whole frames never gets to these.
    void stray(size_t) { bad = true; }
    void impossible_length(uint8_t, size_t) { bad = true; }

  private:
    static constexpr size_t kPrefix = pelkqelta::kHeaderSize + pelkqelta::kRtpHeaderSize;
    static_assert(kPrefix <= pelkqelta::protocol::FrameFollower::kKeptPrefix);
    pelkqelta::protocol::FrameFollower follower{
        pelkqelta::protocol::hub_rules(pelkqelta::protocol::Check::ignore)};
};

} // namespace pelkqelta::bench
