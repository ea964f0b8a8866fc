// The handler of NOTE_SAMPLES frames: each carries one RTP packet of a sample stream.
#pragma once

#include "link/frame_channel.h"

namespace pelkqelta {

// Routes the RTP packet in the frame's payload to its stream. Always returns true: a packet
// that belongs to no registered stream, or is too short to read, is dropped.
bool handle_samples_note(FrameChannel& channel, TavroClient& client, const uint8_t* frame,
                         int32_t length);

} // namespace pelkqelta
