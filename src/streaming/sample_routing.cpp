/*
 * Takes the RTP packet out of a frame and passes it to the source registered under its SSRC. Short
 * or unmatched packets end here without an error.
 */
#include "streaming/sample_routing.h"

#include "api/tavro_client.h"
#include "link/frame_format.h"
#include "streaming/samples_note.h"

namespace pelkqelta {

void route_sample_packet(SourceMap& sources, const uint8_t* packet, uint32_t length) {
    if (length < kRtpHeaderSize) return;
    // Big-endian: bytes 0, 0, 0, 6 give SSRC 6, which set_sample_callback assigns to kind 1, index
    // 1 (slot 5, plus 1).
    const uint32_t ssrc = static_cast<uint32_t>(packet[8]) << 24 |
                          static_cast<uint32_t>(packet[9]) << 16 |
                          static_cast<uint32_t>(packet[10]) << 8 | packet[11];
    const auto entry = sources.find(ssrc);
    if (entry == sources.end()) return;
    // Neither the entry nor the iterator is used after this call: the callback may erase them.
    entry->second->handle_packet(packet, length);
}

bool handle_samples_note(FrameChannel&, TavroClient& client, const uint8_t* frame, int32_t length) {
    const auto header = static_cast<int32_t>(kHeaderSize);
    // Keeps the difference below from going negative before its cast to unsigned.
    if (length < header) return true;
    route_sample_packet(client.sources_by_ssrc, frame + header,
                        static_cast<uint32_t>(length - header));
    return true;
}

} // namespace pelkqelta
