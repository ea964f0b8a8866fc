/*
 * Tagging and recording are the two ends of one check: tagged_samples_frame writes a tag into a
 * packet, and on_samples, registered by record_stream, reads it back and counts packets whose
 * bytes differ.
 */
#include "stream_recorder.h"

#include "link/commands.h"

namespace pelkqelta::test {
namespace {

void on_samples(void* user_data, const uint8_t* samples, uint32_t count) {
    auto& record = *static_cast<StreamRecord*>(user_data);
    ++record.packets;
    record.samples += count;
    const uint64_t size = uint64_t{count} * record.bytes_per_sample;
    // Too short to hold a tag; the packet itself has already been counted.
    if (size < 4) return;
    const uint32_t tag = static_cast<uint32_t>(samples[0]) << 24 |
                         static_cast<uint32_t>(samples[1]) << 16 |
                         static_cast<uint32_t>(samples[2]) << 8 | samples[3];
    record.tags.push_back(tag);
    // The first and the last byte are enough to see a shifted or cut-off packet.
    if (size > 4 && (samples[4] != static_cast<uint8_t>(tag) ||
                     samples[size - 1] != static_cast<uint8_t>(tag))) {
        ++record.damaged;
    }
}

} // namespace

// `record` must stay at its address while registered, since the callback writes through that
// pointer.
bool record_stream(TavroClient* client, int kind, int index, StreamRecord& record) {
    record.bytes_per_sample = kind == 1 ? 4 : kind == 4 ? 16 : 8;
    return qelta_set_sample_callback(client, kind, index, on_samples, &record);
}

Bytes tagged_samples_frame(uint32_t ssrc, uint32_t tag, size_t sample_bytes) {
    Bytes samples(sample_bytes, static_cast<uint8_t>(tag));
    // Tag 0x01020304 gives bytes 01 02 03 04, then 04 to the end.
    for (size_t i = 0; i < 4 && i < sample_bytes; ++i) {
        samples[i] = static_cast<uint8_t>(tag >> (24 - 8 * i));
    }
    return hub_frame(pelkqelta::NOTE_SAMPLES,
                     rtp_packet(static_cast<uint16_t>(tag), tag * 10, ssrc, samples));
}

} // namespace pelkqelta::test
