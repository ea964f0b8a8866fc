// Routing of RTP sample packets by SSRC to the registered streams.
#pragma once

#include "streaming/sample_receivers.h"

#include <array>
#include <cstdint>
#include <map>
#include <memory>

namespace pelkqelta {

inline constexpr int kStreamKinds = 7;
inline constexpr int kStreamIndexes = 4;
inline constexpr int kStreamSlots = kStreamKinds * kStreamIndexes;
// Size of the fixed RTP header; the samples start right after it.
inline constexpr uint32_t kRtpHeaderSize = 12;

using SourceMap = std::map<uint32_t, std::shared_ptr<RtpSourceReceiver>>;
using ReceiverSlots = std::array<std::shared_ptr<RtpSampleReceiver>, kStreamSlots>;

constexpr uint32_t bytes_per_sample_of_kind(int kind) noexcept {
    return kind == 1 ? 4U : kind == 4 ? 16U : 8U;
}

// Passes the packet to the source registered under its SSRC; packets of unknown streams and
// packets too short for an RTP header are dropped silently.
void route_sample_packet(SourceMap& sources, const uint8_t* packet, uint32_t length);

} // namespace pelkqelta
