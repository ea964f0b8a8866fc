#include "link/frame_channel.h"

#include "api/tavro_client.h"
#include "link/frame_format.h"
#include "link/handler_tables.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <system_error>

namespace pelkqelta {

bool transmit(TavroClient& client, const uint8_t* bytes, int32_t count, bool more) {
    // No SIGPIPE on a connection the hub has reset: the send fails like any other.
    const int32_t flags = MSG_NOSIGNAL | (more ? MSG_MORE : 0);
    try {
        while (count > 0) {
            int32_t sent = 0;
            try {
                sent = client.socket.send(bytes, count, flags);
            } catch (const std::system_error& failure) {
                // Interrupted before anything was taken: the frame is still whole, so retry.
                if (failure.code().value() == EINTR) continue;
                throw;
            }
            bytes += sent;
            count -= sent;
        }
        return true;
    } catch (const std::exception& failure) {
        std::printf("Error: %s\n", failure.what());
        return false;
    }
}

FrameChannel::FrameChannel(TavroClient* owner) noexcept : client(owner), pending{} {}

bool FrameChannel::send_request(uint8_t code, const uint8_t* payload, int32_t payload_length) {
    uint8_t header[kHeaderSize];
    const size_t length = payload_length > 0 ? static_cast<size_t>(payload_length) : 0;
    build_request_header(header, sequence, code, payload, length);
    if (!transmit(*client, header, kHeaderSize, length != 0)) return false;
    if (length != 0 && !transmit(*client, payload, static_cast<int32_t>(length))) return false;
    ++pending[code];
    ++total_pending;
    return true;
}

void FrameChannel::forget_pending() noexcept {
    std::memset(pending, 0, sizeof pending);
    total_pending = 0;
}

// The receive state machine. States 0 to 5 take the header one byte at a time; from state 6 on,
// the check byte and payload are copied in blocks, which stores the same bytes at the same places
// as taking them one by one. A header that starts at a frame boundary with both start bytes and
// lies whole in the chunk is taken in one step: byte by byte it would pass states 0 to 5 without
// output and leave exactly these six bytes in frame[0..5].
bool FrameChannel::feed(const uint8_t* bytes, int32_t count) {
    const uint8_t* const end = bytes + (count > 0 ? count : 0);
    const uint8_t* in = bytes;
    while (in < end) {
        if (rx_state == 0 && end - in >= 6 && in[0] == kResponseStart0 &&
            in[1] == kResponseStart1) {
            std::memcpy(frame, in, 6);
            in += 6;
            frame_length = static_cast<uint16_t>(frame[4] << 8 | frame[5]);
            remaining = static_cast<uint16_t>(frame_length - 6);
            rx_state = frame_length > 6 ? 6 : 0;
            continue;
        }
        if (rx_state >= 6) {
            const size_t available = static_cast<size_t>(end - in);
            const size_t take = available < remaining ? available : remaining;
            std::memcpy(frame + rx_state, in, take);
            in += take;
            if (take < remaining) {
                remaining = static_cast<uint16_t>(remaining - take);
                rx_state += static_cast<int32_t>(take);
                return true;
            }
            bool keep_going = true;
            dispatch_frame(keep_going);
            if (!keep_going) return false;
            continue;
        }
        const uint8_t byte = *in++;
        frame[rx_state] = byte;
        switch (rx_state) {
        case 0:
            if (byte == kResponseStart0) {
                rx_state = 1;
            } else {
                std::printf("Unexpected %02X\n", byte);
            }
            break;
        case 1:
            // After a first start byte, everything up to the second is skipped silently.
            if (byte == kResponseStart1) rx_state = 2;
            break;
        case 5:
            frame_length = static_cast<uint16_t>(frame[4] << 8 | frame[5]);
            remaining = static_cast<uint16_t>(frame_length - 6);
            rx_state = frame_length > 6 ? 6 : 0;
            break;
        default:
            ++rx_state;
            break;
        }
    }
    return true;
}

void FrameChannel::dispatch_frame(bool& keep_going) {
    const uint8_t code = frame[3];
    const int32_t length = frame_length;
    rx_state = 0;
    if (pending[code] != 0) {
        --pending[code];
        --total_pending;
        keep_going = ResponseTable[code](*this, *client, frame, length);
    } else if (code < NotificationTable.size() && NotificationTable[code] != nullptr) {
        keep_going = NotificationTable[code](*this, *client, frame, length);
    } else {
        std::printf("Ignored unexpected response %02X\n", code);
    }
}

} // namespace pelkqelta
