// Handlers of the responses and notifications that carry a Protocol Buffers message.
#pragma once

#include "link/frame_channel.h"
#include "pelkqelta.h"

namespace pelkqelta {

// Get responses: the payload is decoded and, when the call now waiting asked for this code,
// copied whole to its structure. A payload that does not decode fails the frame (false) and the
// caller's structure stays as it was; a decoded response that nobody awaits any more is dropped.
bool on_config_response(FrameChannel& channel, TavroClient& client, const uint8_t* frame,
                        int32_t length);
bool on_dsp_parameters_response(FrameChannel& channel, TavroClient& client, const uint8_t* frame,
                                int32_t length);
bool on_filterblock_settings_response(FrameChannel& channel, TavroClient& client,
                                      const uint8_t* frame, int32_t length);
bool on_loss_stats_response(FrameChannel& channel, TavroClient& client, const uint8_t* frame,
                            int32_t length);
bool on_sensor_info_response(FrameChannel& channel, TavroClient& client, const uint8_t* frame,
                             int32_t length);

// Unsolicited sensor entry: decoded and handed to on_sensor_entry; false when it does not decode.
bool on_sensor_entry_notification(FrameChannel& channel, TavroClient& client, const uint8_t* frame,
                                  int32_t length);
// Receives each decoded sensor entry, valid only during the call. Keeps nothing; returns true to
// go on with the received bytes.
bool on_sensor_entry(TavroClient& client, const SensorEntry& entry);

} // namespace pelkqelta
