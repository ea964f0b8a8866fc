// The synthetic signal that the simulator streams, shared with everything that checks or plots
// received samples.
//
// Sample format. A sample of a stream is a run of little-endian IEEE-754 32-bit floats, one per
// channel, back to back: a kind 1 sample (4 bytes) holds 1 channel, a kind 4 sample (16 bytes)
// holds 4 channels, a sample of any other kind (8 bytes) holds 2 channels.
//
// Values. Channel c of the sample with RTP timestamp t of stream (kind, index), sent at a rate of
// r samples per second, is
//
//     1000 * sin(2 * pi * ((slot + 1) * t mod r) / r + c * pi / 2),   slot = kind * 4 + index
//
// computed in double and rounded to float: each stream is a sine of slot + 1 Hz, and its
// channels are that sine shifted by quarter turns. The phase is reduced with integer arithmetic,
// so the value depends on (slot + 1) * t mod r only and stays exact for any timestamp.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace pelkqelta::hub {

inline constexpr int kStreamKinds = 7;
inline constexpr int kStreamIndexes = 4;
inline constexpr int kStreamSlots = kStreamKinds * kStreamIndexes;
inline constexpr double kSignalAmplitude = 1000.0;

constexpr int stream_slot(int kind, int index) {
    return kind * kStreamIndexes + index;
}
constexpr uint32_t stream_ssrc(int kind, int index) {
    return static_cast<uint32_t>(stream_slot(kind, index) + 1);
}

constexpr uint32_t bytes_per_sample(int kind) {
    return kind == 1 ? 4U : kind == 4 ? 16U : 8U;
}
constexpr uint32_t channels_per_sample(int kind) {
    return bytes_per_sample(kind) / 4U;
}

// Channel `channel` of the sample with RTP timestamp `timestamp` of stream (kind, index).
inline float signal_value(int kind, int index, uint32_t timestamp, uint32_t channel,
                          uint32_t rate) {
    const uint64_t frequency = static_cast<uint64_t>(stream_slot(kind, index) + 1);
    const uint64_t turn = (frequency * timestamp) % rate;
    const double pi = 3.14159265358979323846;
    const double phase =
        2.0 * pi * static_cast<double>(turn) / static_cast<double>(rate) + channel * pi / 2.0;
    return static_cast<float>(kSignalAmplitude * std::sin(phase));
}

// Writes the sample with `timestamp` of stream (kind, index), bytes_per_sample(kind) bytes.
inline void write_sample(uint8_t* out, int kind, int index, uint32_t timestamp, uint32_t rate) {
    for (uint32_t c = 0; c < channels_per_sample(kind); ++c) {
        const float value = signal_value(kind, index, timestamp, c, rate);
        uint32_t bits = 0;
        std::memcpy(&bits, &value, sizeof bits);
        for (int b = 0; b < 4; ++b)
            out[c * 4 + b] = static_cast<uint8_t>(bits >> (8 * b));
    }
}

// Channel `channel` of the sample that starts at `sample` (no alignment needed).
inline float read_channel(const uint8_t* sample, uint32_t channel) {
    uint32_t bits = 0;
    for (int b = 0; b < 4; ++b)
        bits |= static_cast<uint32_t>(sample[channel * 4 + b]) << (8 * b);
    float value = 0;
    std::memcpy(&value, &bits, sizeof value);
    return value;
}

} // namespace pelkqelta::hub
