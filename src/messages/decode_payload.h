// Decoding a frame's payload into a generated message type.
#pragma once

#include "link/frame_format.h"
#include "messages/wire_types.h"

#include <cstring>
#include <pb_decode.h>

namespace pelkqelta {

// Decodes the payload of `frame` (offset 7 to `length`) into `decoded`, which is zeroed first,
// padding included, so absent fields, unused elements and the bytes past a text's terminator are
// all zero. False when the payload does not decode; `decoded` is then of no use.
template <class Message>
bool decode_payload(const uint8_t* frame, int32_t length, typename Wire<Message>::type& decoded) {
    std::memset(&decoded, 0, sizeof decoded);
    pb_istream_t stream =
        pb_istream_from_buffer(frame + kHeaderSize, static_cast<size_t>(length) - kHeaderSize);
    return pb_decode(&stream, Wire<Message>::fields, &decoded);
}

} // namespace pelkqelta
