// The object behind a handle: one connection to a hub, its frame channel, the sample routing
// state and the state of the call in progress.
#pragma once

#include "link/frame_channel.h"
#include "pelkqelta.h"
#include "platform/wsocket.h"
#include "streaming/sample_routing.h"

#include <cstdint>
#include <cstring>

namespace pelkqelta {

inline constexpr uint16_t kServicePort = 3000;
inline constexpr uint32_t kResponseTimeoutMs = QELTA_RESPONSE_TIMEOUT_MS;
inline constexpr int32_t kReceiveSize = 65536;
// Value of `awaited_code` while no call waits for a response.
inline constexpr int kNoCall = -1;

} // namespace pelkqelta

struct TavroClient {
    // Creates the socket, sets up the empty routing state and the channel, resolves `host` and
    // connects to port 3000. Throws the resolver's or the socket's failure; nothing is left open.
    explicit TavroClient(const char* host);
    // Takes over an already connected stream socket (test beds and fuzzers drive a client over a
    // socket pair this way).
    explicit TavroClient(int connected_descriptor);
    TavroClient(const TavroClient&) = delete;
    TavroClient& operator=(const TavroClient&) = delete;
    virtual ~TavroClient() = default;

    // Request cycle.
    bool wait_for_responses();
    bool poll(int32_t timeout_ms);
    bool send_heartbeat() { return channel.send_heartbeat(); }

    // Commands without a message.
    bool get_device_info(void* out);
    bool jump_to_bootloader();
    bool start_stop_stream(uint8_t start);

    // Message commands.
    bool get_config(void* out);
    bool set_config(const Config& config);
    bool get_dsp_parameters(void* out);
    bool set_dsp_parameters(const DspParameters& parameters);
    bool get_filterblock_settings(void* out);
    bool set_filterblock_settings(const FilterblockSettings& settings);
    bool select_channels(const ChannelSelection& selection);
    bool sensor_control(const SensorControl& control);
    bool get_loss_stats(void* out);
    bool get_sensor_info(void* out);

    // Sample streams.
    void set_sample_callback(int kind, int index, qelta_sample_callback callback, void* user_data);
    void clear_sample_callback(int kind, int index);

    // Whether a response of `code` belongs to the call now waiting. Responses of earlier calls
    // that arrive late are dropped by their handlers.
    bool awaits(uint8_t code) const noexcept { return awaited_code == code; }

    // Copies a decoded message, whole, to the waiting get call's structure.
    template <class Message>
    bool store_reply(const Message& decoded) noexcept {
        std::memcpy(reply_target, &decoded, sizeof decoded);
        reply_ok = true;
        return true;
    }

    // The request cycle of one get or set call: sends with `sent`, then waits for every pending
    // response. A get call passes its output structure as `target`.
    template <class Send>
    bool run_call(uint8_t code, void* target, Send&& send);

    pelkqelta::WSocket socket;
    pelkqelta::FrameChannel channel;
    pelkqelta::SourceMap sources_by_ssrc;
    pelkqelta::ReceiverSlots receiver_slots;
    void* reply_target = nullptr;
    bool reply_ok = false;
    int awaited_code = pelkqelta::kNoCall;
    uint8_t rx_buffer[pelkqelta::kReceiveSize];

  private:
    bool finish_call(uint8_t code, void* target);
};

template <class Send>
bool TavroClient::run_call(uint8_t code, void* target, Send&& send) {
    if (!send()) return false;
    return finish_call(code, target);
}
