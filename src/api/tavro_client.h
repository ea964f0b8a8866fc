// The object behind a handle: one connection to a hub, its frame channel, the sample routing
// state and the state of the call in progress.
#pragma once

#include "link/diagnostic_lines.h"
#include "link/frame_channel.h"
#include "pelkqelta.h"
#include "platform/wsocket.h"
#include "streaming/sample_routing.h"

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace pelkqelta {

inline constexpr uint16_t kServicePort = 3000;
inline constexpr uint32_t kResponseTimeoutMs = QELTA_RESPONSE_TIMEOUT_MS;
inline constexpr int32_t kReceiveSize = 65536;
// Value of `awaited_code` while no call waits for a response.
inline constexpr int kNoCall = -1;
// The largest structure a get call fills: the reply is staged in a buffer of this size.
inline constexpr size_t kLargestReply = sizeof(SensorInfo);
static_assert(kLargestReply >= sizeof(DeviceInfo) && kLargestReply >= sizeof(Config) &&
              kLargestReply >= sizeof(DspParameters) &&
              kLargestReply >= sizeof(FilterblockSettings) && kLargestReply >= sizeof(LossStats));

// Texts of the two failures that calls from inside a sample callback can meet.
inline constexpr const char* kBusyText =
    "busy: called from a sample callback while the handle is receiving";
inline constexpr const char* kClosedText =
    "closed: the handle was closed from a sample callback during this call";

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

    // Copies a decoded message, whole, to the waiting get call's reply target.
    template <class Message>
    bool store_reply(const Message& decoded) noexcept {
        static_assert(sizeof decoded <= pelkqelta::kLargestReply);
        std::memcpy(reply_target, &decoded, sizeof decoded);
        reply_ok = true;
        return true;
    }

    // The request cycle of one set call: sends with `send`, then waits for every pending
    // response; true when the hub acknowledged.
    template <class Send>
    bool run_call(uint8_t code, Send&& send);
    // The same for a get call. Its reply is staged inside the client and copied to `out`, a
    // `Reply`, only when the call succeeds, so a failed call never writes the caller's structure.
    template <class Reply, class Send>
    bool run_get(uint8_t code, void* out, Send&& send);

    // qelta_close() while a call is running on this handle (from one of its sample callbacks):
    // the dispatch ends after the current frame and the export that is running frees the client
    // once its operation has returned.
    void request_close() noexcept {
        close_requested = true;
        channel.stop_dispatch();
    }
    // Whether the handle must be freed now: closed during a call that has since returned.
    bool closed_after_call() const noexcept { return close_requested && !receiving; }
    bool is_receiving() const noexcept { return receiving; }

    pelkqelta::WSocket socket;
    pelkqelta::FrameChannel channel;
    pelkqelta::SourceMap sources_by_ssrc;
    pelkqelta::ReceiverSlots receiver_slots;
    // The connection's diagnostic lines on standard output, at most so many each second.
    pelkqelta::DiagnosticLines diagnostics;
    void* reply_target = nullptr;
    bool reply_ok = false;
    int awaited_code = pelkqelta::kNoCall;
    uint8_t rx_buffer[pelkqelta::kReceiveSize];

  private:
    // Marks the handle as receiving for the life of one get, set or poll call. A second such
    // call while one runs can only come from a sample callback of the first: it is refused
    // before it changes anything, since both would share the receive buffer, the frame
    // assembly and the reply members.
    class ReceivingCall {
      public:
        explicit ReceivingCall(TavroClient& owner);
        ~ReceivingCall() { client.receiving = false; }
        ReceivingCall(const ReceivingCall&) = delete;
        ReceivingCall& operator=(const ReceivingCall&) = delete;

      private:
        TavroClient& client;
    };

    bool finish_call(uint8_t code, void* out, size_t out_size);

    alignas(std::max_align_t) uint8_t staged_reply[pelkqelta::kLargestReply];
    bool receiving = false;
    bool close_requested = false;
};

template <class Send>
bool TavroClient::run_call(uint8_t code, Send&& send) {
    const ReceivingCall call(*this);
    if (!send()) return false;
    return finish_call(code, nullptr, 0);
}

template <class Reply, class Send>
bool TavroClient::run_get(uint8_t code, void* out, Send&& send) {
    static_assert(sizeof(Reply) <= pelkqelta::kLargestReply);
    const ReceivingCall call(*this);
    if (!send()) return false;
    return finish_call(code, out, sizeof(Reply));
}
