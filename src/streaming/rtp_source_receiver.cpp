#include "streaming/sample_receivers.h"
#include "streaming/sample_routing.h"

namespace pelkqelta {

void RtpSourceReceiver::handle_packet(const uint8_t* packet, uint32_t length) {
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
    // The last use of this object: the receiver may clear or replace the stream, which destroys
    // both this source and the receiver itself.
    receiver->deliver_samples(packet + kRtpHeaderSize, count);
}

} // namespace pelkqelta
