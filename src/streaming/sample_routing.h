// Routing of RTP sample packets by SSRC to the registered streams.
#pragma once

#include "streaming/sample_receivers.h"
#include "streaming/source_map.h"

#include <array>
#include <cstdint>
#include <memory>

namespace pelkqelta {

using ReceiverSlots = std::array<std::shared_ptr<RtpSampleReceiver>, kStreamSlots>;

constexpr uint32_t bytes_per_sample_of_kind(int kind) noexcept {
    return kind == 1 ? 4U : kind == 4 ? 16U : 8U;
}

// Passes the packet to the source registered under its SSRC; packets of unknown streams and
// packets too short for an RTP header are dropped silently. Inline, as it runs for every packet.
inline void route_sample_packet(const SourceMap& sources, const uint8_t* packet, uint32_t length) {
    if (length < kRtpHeaderSize) return;
    const uint32_t ssrc = static_cast<uint32_t>(packet[8]) << 24 |
                          static_cast<uint32_t>(packet[9]) << 16 |
                          static_cast<uint32_t>(packet[10]) << 8 | packet[11];
    // Nothing of the table is used after this call: the callback may replace or clear streams.
    if (RtpSourceReceiver* const source = sources.source_for(ssrc)) {
        source->handle_packet(packet, length);
    }
}

} // namespace pelkqelta
