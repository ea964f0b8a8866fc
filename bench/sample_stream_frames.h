// Pre-built NOTE_SAMPLES frames for programs that use the public C++ interface, whose namespace
// the library's internal headers share: the frames are built in a file of their own.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace pelkqelta::bench::stream_frames {

// The stream the frames carry: kind 1 (4-byte samples), index 0.
inline constexpr int kStreamKind = 1;
inline constexpr int kStreamIndex = 0;

// At least `min_bytes` of whole frames with packets of `packet_size` bytes; `frames` receives
// their number and `samples_per_frame` the samples in each.
std::vector<uint8_t> sample_frames(size_t packet_size, size_t min_bytes, size_t& frames,
                                   uint64_t& samples_per_frame);
// The bytes of a heartbeat request, which the hub's side waits for before it streams.
size_t request_size();

} // namespace pelkqelta::bench::stream_frames
