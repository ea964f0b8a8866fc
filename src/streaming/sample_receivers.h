// Consumers of a stream's samples and the per-stream RTP tracking state.
#pragma once

#include "pelkqelta.h"

#include <cstdint>

namespace pelkqelta {

// Size of the fixed RTP header; the samples start right after it.
inline constexpr uint32_t kRtpHeaderSize = 12;

// Anything that consumes a stream's samples.
class RtpSampleReceiver {
  public:
    virtual ~RtpSampleReceiver() = default;
    virtual void deliver_samples(const uint8_t* samples, uint32_t count) = 0;
};

// Hands a stream's samples to the application's callback.
class CallbackSampleReceiver final : public RtpSampleReceiver {
  public:
    CallbackSampleReceiver(qelta_sample_callback to_call, void* data, uint32_t sample_size) noexcept
        : bytes_per_sample(sample_size), callback(to_call), user_data(data) {}

    void deliver_samples(const uint8_t* samples, uint32_t count) override {
        callback(user_data, samples, count);
    }

    uint32_t bytes_per_sample;
    qelta_sample_callback callback;
    void* user_data;
};

// Tracking state of one stream. The receiver belongs to the stream's slot, not to this object.
class RtpSourceReceiver {
  public:
    RtpSourceReceiver(RtpSampleReceiver* target, uint32_t sample_size) noexcept
        : receiver(target), bytes_per_sample(sample_size) {}

    // Updates the tracking state from the packet's RTP header and delivers the whole samples
    // after it; a packet too short for the header is ignored. Nothing of this object is touched
    // once the receiver has been called, so the receiver may replace or remove the stream.
    // Inline, as it runs for every packet.
    void handle_packet(const uint8_t* packet, uint32_t length) {
        if (length < kRtpHeaderSize) return;
        const uint32_t sequence = static_cast<uint32_t>(packet[2]) << 8 | packet[3];
        const uint32_t timestamp = static_cast<uint32_t>(packet[4]) << 24 |
                                   static_cast<uint32_t>(packet[5]) << 16 |
                                   static_cast<uint32_t>(packet[6]) << 8 | packet[7];
        // Bytes after the last whole sample are not delivered.
        const uint32_t count = (length - kRtpHeaderSize) / bytes_per_sample;
        // Kept in 32 bits: sequence 65535 is followed by 65536, not by 0.
        next_sequence = sequence + 1;
        next_timestamp = timestamp + count;
        // The last use of this object: the receiver may clear or replace the stream, which
        // destroys both this source and the receiver itself.
        receiver->deliver_samples(packet + kRtpHeaderSize, count);
    }

    RtpSampleReceiver* receiver;
    uint32_t next_timestamp = 0;
    uint32_t next_sequence = 0;
    uint32_t bytes_per_sample;
};

} // namespace pelkqelta
