// Encoding a written message into its request buffer and sending it. nanopb reads the caller's
// structure in place (its layout is that of the generated type). A message that does not encode
// (a count above its bound, a text without a terminator, an encoding longer than the buffer) is
// refused before the channel is touched: no sequence number is taken and nothing is pending. The
// request code is the command list's row for the message type, so no sender is named by hand.
#include "link/command_list.h"
#include "link/frame_channel.h"
#include "messages/request_buffers.h"
#include "messages/wire_types.h"

#include <pb_encode.h>
#include <type_traits>

namespace pelkqelta {
namespace {

// The command list's entry for requests that carry no message.
struct None;

// The code of the one request that carries `Message`, taken from the command list; -1 when no
// request, or more than one, does.
template <class Message>
constexpr int request_code_of() {
    int code_found = -1;
    int rows = 0;
#define PELK_MATCH_MESSAGE(name, code, text, reply, message, ...)                                  \
    if (std::is_same_v<Message, message>) {                                                        \
        code_found = code;                                                                         \
        ++rows;                                                                                    \
    }
    PELKQELTA_REQUESTS(PELK_MATCH_MESSAGE)
#undef PELK_MATCH_MESSAGE
    return rows == 1 ? code_found : -1;
}

template <size_t BufferSize, class Message>
bool encode_and_send(FrameChannel& channel, const Message& message) {
    constexpr int code = request_code_of<Message>();
    static_assert(code >= 0, "exactly one request of the command list carries this message");
    uint8_t buffer[BufferSize];
    pb_ostream_t stream = pb_ostream_from_buffer(buffer, BufferSize);
    if (!pb_encode(&stream, Wire<Message>::fields, &message)) return false;
    return channel.send_request(static_cast<uint8_t>(code), buffer,
                                static_cast<int32_t>(stream.bytes_written));
}

} // namespace

bool FrameChannel::send_encoded(const Config& message) {
    return encode_and_send<kConfigRequestSize>(*this, message);
}

bool FrameChannel::send_encoded(const DspParameters& message) {
    return encode_and_send<kDspParametersRequestSize>(*this, message);
}

bool FrameChannel::send_encoded(const FilterblockSettings& message) {
    return encode_and_send<kFilterblockSettingsRequestSize>(*this, message);
}

bool FrameChannel::send_encoded(const ChannelSelection& message) {
    return encode_and_send<kChannelSelectionRequestSize>(*this, message);
}

bool FrameChannel::send_encoded(const SensorControl& message) {
    return encode_and_send<kSensorControlRequestSize>(*this, message);
}

} // namespace pelkqelta
