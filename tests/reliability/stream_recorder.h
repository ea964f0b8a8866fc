// Sample callbacks that record what they were handed, and frames that carry a recognisable tag
// in their first sample, for tests that check what arrived against what the hub sent.
#pragma once

#include "pelkqelta.h"
#include "support/hub_frames.h"

#include <cstddef>
#include <cstdint>
#include <vector>

namespace pelkqelta::test {

// What one stream's callback was handed.
struct StreamRecord {
    uint32_t packets = 0;
    uint64_t samples = 0;
    // The tag of each packet that had a sample (see tagged_samples_frame), in arrival order.
    std::vector<uint32_t> tags;
    // Packets whose sample bytes were not what tagged_samples_frame wrote.
    uint32_t damaged = 0;
    uint32_t bytes_per_sample = 8;
};

// Registers a callback for (kind, index) that fills `record`.
bool record_stream(TavroClient* client, int kind, int index, StreamRecord& record);

// A NOTE_SAMPLES frame for stream SSRC `ssrc` whose sample bytes are `sample_bytes` long: the
// first four hold `tag` (big-endian), every later byte is `tag`'s low byte. The RTP sequence
// number is the tag's low 16 bits.
Bytes tagged_samples_frame(uint32_t ssrc, uint32_t tag, size_t sample_bytes);

// Total frame length of a sample frame with `sample_bytes` bytes of samples.
inline size_t samples_frame_length(size_t sample_bytes) {
    return 7 + 12 + sample_bytes;
}

} // namespace pelkqelta::test
