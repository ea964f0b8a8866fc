// Consumers of a stream's samples and the per-stream RTP tracking state.
#pragma once

#include "pelkqelta.h"

#include <cstdint>

namespace pelkqelta {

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
    // after it. Nothing of this object is touched once the receiver has been called, so the
    // receiver may replace or remove the stream.
    void handle_packet(const uint8_t* packet, uint32_t length);

    RtpSampleReceiver* receiver;
    uint32_t next_timestamp = 0;
    uint32_t next_sequence = 0;
    uint32_t bytes_per_sample;
};

} // namespace pelkqelta
