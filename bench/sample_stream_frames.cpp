/*
 * Passes requests on to the benchmark's internal helpers through a header free of internal types;
 * compilation fails if the stream kind or index published there differs from theirs.
 */
#include "sample_stream_frames.h"

#include "bench_streams.h"

namespace pelkbench_frames {

static_assert(kStreamKind == pelkbench::kStreamKind && kStreamIndex == pelkbench::kStreamIndex);

std::vector<uint8_t> sample_frames(size_t packet_size, size_t min_bytes, size_t& frames,
                                   uint64_t& samples_per_frame) {
    samples_per_frame = pelkbench::samples_per_packet(packet_size);
    return pelkbench::sample_block(packet_size, min_bytes, &frames);
}

size_t request_size() {
    return pelkqelta::kHeaderSize;
}

} // namespace pelkbench_frames
