/*
 * Hands the benchmark's stream helpers to programs through plain standard types, passing the frame
 * count and samples per frame back by reference.
 */
#include "sample_stream_frames.h"

#include "bench_streams.h"

namespace pelkqelta::bench::stream_frames {

// The header repeats these values as literals; a mismatch stops the build.
static_assert(kStreamKind == pelkqelta::bench::kStreamKind &&
              kStreamIndex == pelkqelta::bench::kStreamIndex);

std::vector<uint8_t> sample_frames(size_t packet_size, size_t min_bytes, size_t& frames,
                                   uint64_t& samples_per_frame) {
    samples_per_frame = pelkqelta::bench::samples_per_packet(packet_size);
    return pelkqelta::bench::sample_block(packet_size, min_bytes, &frames);
}

size_t request_size() {
    return pelkqelta::kHeaderSize;
}

} // namespace pelkqelta::bench::stream_frames
