// Handlers of the responses and notifications that carry no Protocol Buffers message.
#pragma once

#include "link/frame_channel.h"

namespace pelkqelta {

// Acknowledged commands: the waiting call succeeds when the first payload byte accepts it.
bool on_ack_response(FrameChannel& channel, TavroClient& client, const uint8_t* frame,
                     int32_t length);
// Heartbeat: its content is not looked at and nothing changes.
bool on_heartbeat_response(FrameChannel& channel, TavroClient& client, const uint8_t* frame,
                           int32_t length);
// Device information: a 99-byte frame carries the 92-byte record for the waiting call.
bool on_device_info_response(FrameChannel& channel, TavroClient& client, const uint8_t* frame,
                             int32_t length);
// Record list: records of 4 + 16 × n bytes that must fill the payload exactly.
bool on_record_list(FrameChannel& channel, TavroClient& client, const uint8_t* frame,
                    int32_t length);
// Receives each record of a list; the elements are valid only during the call.
bool on_record(TavroClient& client, uint8_t identifier, const uint8_t* elements, uint8_t count);

} // namespace pelkqelta
