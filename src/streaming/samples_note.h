// The handler of NOTE_SAMPLES frames: each carries one RTP packet of a sample stream.
#pragma once

#include "api/tavro_client.h"
#include "link/frame_channel.h"
#include "link/frame_format.h"
#include "streaming/sample_routing.h"

namespace pelkqelta {

// Routes the RTP packet in the frame's payload to its stream. Always returns true: a packet
// that belongs to no registered stream, or is too short to read, is dropped. Inline, so that the
// frame channel's dispatch of sample frames (the bulk of all frames) makes no call of its own
// before the stream's receiver.
inline bool handle_samples_note(FrameChannel&, TavroClient& client, const uint8_t* frame,
                                int32_t length) {
    const auto header = static_cast<int32_t>(kHeaderSize);
    if (length < header) return true;
    route_sample_packet(client.sources_by_ssrc, frame + header,
                        static_cast<uint32_t>(length - header));
    return true;
}

} // namespace pelkqelta
