// Encoding a written message into its request buffer and sending it. nanopb reads the caller's
// structure in place (its layout is that of the generated type). A message that does not encode
// (a count above its bound, a text without a terminator, an encoding longer than the buffer) is
// refused before the channel is touched: no sequence number is taken and nothing is pending.
#include "link/frame_channel.h"
#include "messages/request_buffers.h"
#include "messages/wire_types.h"

#include <pb_encode.h>

namespace pelkqelta {
namespace {

template <size_t BufferSize, class Message, class Send>
bool encode_and_send(const Message& message, Send&& send) {
    uint8_t buffer[BufferSize];
    pb_ostream_t stream = pb_ostream_from_buffer(buffer, BufferSize);
    if (!pb_encode(&stream, Wire<Message>::fields, &message)) return false;
    return send(buffer, static_cast<int32_t>(stream.bytes_written));
}

} // namespace

bool FrameChannel::send_encoded(const Config& message) {
    return encode_and_send<kConfigRequestSize>(
        message,
        [this](const uint8_t* bytes, int32_t length) { return send_set_config(bytes, length); });
}

bool FrameChannel::send_encoded(const DspParameters& message) {
    return encode_and_send<kDspParametersRequestSize>(
        message, [this](const uint8_t* bytes, int32_t length) {
            return send_set_dsp_parameters(bytes, length);
        });
}

bool FrameChannel::send_encoded(const FilterblockSettings& message) {
    return encode_and_send<kFilterblockSettingsRequestSize>(
        message, [this](const uint8_t* bytes, int32_t length) {
            return send_set_filterblock_settings(bytes, length);
        });
}

bool FrameChannel::send_encoded(const ChannelSelection& message) {
    return encode_and_send<kChannelSelectionRequestSize>(
        message, [this](const uint8_t* bytes, int32_t length) {
            return send_select_channels(bytes, length);
        });
}

bool FrameChannel::send_encoded(const SensorControl& message) {
    return encode_and_send<kSensorControlRequestSize>(message,
                                                      [this](const uint8_t* bytes, int32_t length) {
                                                          return send_sensor_control(bytes, length);
                                                      });
}

} // namespace pelkqelta
