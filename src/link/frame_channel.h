// The protocol object of one connection: sends requests and counts their responses as pending,
// assembles received bytes into frames and dispatches each complete frame by its code, to the
// response table while a response of that code is pending and to the notification table
// otherwise. It never reads the socket itself; the request cycle feeds it what it received.
#pragma once

#include "link/commands.h"
#include "pelkqelta.h"

#include <cstdint>

struct TavroClient;

namespace pelkqelta {

class FrameChannel;

// Handles one complete frame (header included, `length` 7..65535 bytes). Returning false fails
// the call that is reading; the rest of the received chunk is dispatched all the same. The frame
// lies either in the channel's own buffer or, when it arrived whole within one chunk, in the bytes
// handed to feed; either way it is valid only until the handler returns.
using FrameHandler = bool (*)(FrameChannel& channel, TavroClient& client, const uint8_t* frame,
                              int32_t length);

// Text of every call on a connection whose byte stream a failed send has cut mid-frame.
inline constexpr const char* kUnusableText =
    "unusable: a failed send cut a request short, so the hub can no longer read this "
    "connection; close the handle and open a new one";

enum class TransmitResult { sent, not_sent, cut };

// Hands a request's header and payload (which may be empty) to the client's socket in one
// gathered send, completing short sends and retrying a send interrupted before it took anything;
// the payload goes straight from the caller's buffer. The whole frame must go out within the
// response timeout. A send failure is printed as "Error: <text>"; the result tells whether any
// of the frame's bytes had gone out before it (`cut`) or none (`not_sent`).
TransmitResult transmit(TavroClient& client, const uint8_t* header, int32_t header_length,
                        const uint8_t* payload, int32_t payload_length);

class FrameChannel {
  public:
    explicit FrameChannel(TavroClient* owner) noexcept;

    // Builds and sends one request; counts it as pending only when every byte went out. The
    // sequence number is consumed either way. After a send that cut a frame short, every
    // request is refused with kUnusableText, sending nothing.
    bool send_request(uint8_t code, const uint8_t* payload, int32_t payload_length);

    // One sender per command, code fixed.
    bool send_get_config() { return send_request(CMD_GET_CONFIG, nullptr, 0); }
    bool send_set_config(const uint8_t* message, int32_t length) {
        return send_request(CMD_SET_CONFIG, message, length);
    }
    bool send_get_dsp_parameters() { return send_request(CMD_GET_DSP_PARAMETERS, nullptr, 0); }
    bool send_set_dsp_parameters(const uint8_t* message, int32_t length) {
        return send_request(CMD_SET_DSP_PARAMETERS, message, length);
    }
    bool send_select_channels(const uint8_t* message, int32_t length) {
        return send_request(CMD_SELECT_CHANNELS, message, length);
    }
    bool send_start_stop_stream(uint8_t start) {
        return send_request(CMD_START_STOP_STREAM, &start, 1);
    }
    bool send_heartbeat() { return send_request(CMD_HEARTBEAT, nullptr, 0); }
    bool send_sensor_control(const uint8_t* message, int32_t length) {
        return send_request(CMD_SENSOR_CONTROL, message, length);
    }
    bool send_get_device_info() { return send_request(CMD_GET_DEVICE_INFO, nullptr, 0); }
    bool send_get_sensor_info() { return send_request(CMD_GET_SENSOR_INFO, nullptr, 0); }
    bool send_set_filterblock_settings(const uint8_t* message, int32_t length) {
        return send_request(CMD_SET_FILTERBLOCK_SETTINGS, message, length);
    }
    bool send_get_filterblock_settings() {
        return send_request(CMD_GET_FILTERBLOCK_SETTINGS, nullptr, 0);
    }
    bool send_jump_to_bootloader() { return send_request(CMD_JUMP_TO_BOOTLOADER, nullptr, 0); }
    bool send_get_loss_stats() { return send_request(CMD_GET_LOSS_STATS, nullptr, 0); }

    // Encodes a message into its fixed-size request buffer and sends it with its command code.
    // A message that does not encode is refused before anything is sent or counted.
    bool send_encoded(const Config& message);
    bool send_encoded(const DspParameters& message);
    bool send_encoded(const FilterblockSettings& message);
    bool send_encoded(const ChannelSelection& message);
    bool send_encoded(const SensorControl& message);

    // Runs received bytes through the receive state machine, dispatching every frame that
    // completes. Returns false when a handler returned false; the frames after it are dispatched
    // all the same, so the stream stays in step. After stop_dispatch() it returns false at once
    // after the frame being dispatched, leaving the rest of the chunk unread.
    bool feed(const uint8_t* bytes, int32_t count);
    // Ends the dispatch in progress after the current frame; every later feed stops likewise.
    void stop_dispatch() noexcept { stopped = true; }

    int32_t pending_total() const noexcept { return total_pending; }
    int32_t pending_for(uint8_t code) const noexcept { return pending[code]; }
    // Stops counting every outstanding request, so their responses count as unexpected.
    void forget_pending() noexcept;
    // Stops counting one outstanding request of `code`, if there is one.
    void forget_request(uint8_t code) noexcept;
    // Whether a failed send has cut a frame short on this connection.
    bool is_cut() const noexcept { return cut; }

    uint8_t next_sequence() const noexcept { return sequence; }
    int32_t receive_state() const noexcept { return rx_state; }

  private:
    // Runs the handler of one complete frame of `length` bytes at `whole` and puts the state
    // machine back to state 0; false when the handler returned false.
    bool dispatch(const uint8_t* whole, int32_t length);

    uint8_t sequence = 0;
    int32_t rx_state = 0;
    uint16_t frame_length = 0;
    uint16_t remaining = 0;
    TavroClient* client;
    uint8_t frame[65536];
    int32_t pending[256];
    int32_t total_pending = 0;
    bool stopped = false;
    bool cut = false;
};

} // namespace pelkqelta
