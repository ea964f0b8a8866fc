#include "link/frame_channel.h"

#include "api/tavro_client.h"
#include "link/frame_format.h"
#include "link/handler_tables.h"
#include "platform/deadlines.h"
#include "platform/system_failure.h"
#include "streaming/samples_note.h"

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <system_error>

namespace pelkqelta {

TransmitResult transmit(TavroClient& client, const uint8_t* header, int32_t header_length,
                        const uint8_t* payload, int32_t payload_length) {
    iovec pieces[2] = {{const_cast<uint8_t*>(header), static_cast<size_t>(header_length)},
                       {const_cast<uint8_t*>(payload), static_cast<size_t>(payload_length)}};
    iovec* next = pieces;
    int left = payload_length > 0 ? 2 : 1;
    bool started = false;
    const Tick deadline = deadline_after(kResponseTimeoutMs);
    try {
        while (left > 0) {
            // Sends never block: when the system takes nothing more, the rest waits for room for
            // the time left of the one bound that covers the whole frame.
            // No SIGPIPE on a connection the hub has reset: the send fails like any other.
            const int32_t sent =
                client.socket.send_pieces_raw(next, left, MSG_NOSIGNAL | MSG_DONTWAIT);
            if (sent < 0) {
                // Interrupted before anything was taken: the frame is as it was, so retry.
                if (errno == EINTR) continue;
                if (errno != EAGAIN && errno != EWOULDBLOCK) throw_last_system_failure("send");
                if (deadline_passed(deadline)) throw_system_failure(EAGAIN, "send");
                try {
                    client.socket.wait_writable_micros(micros_until_passed(deadline, read_clock()));
                } catch (const std::system_error& failure) {
                    // A signal while waiting for room does not cut the frame short.
                    if (failure.code().value() != EINTR) throw;
                }
                continue;
            }
            started = started || sent > 0;
            auto taken = static_cast<size_t>(sent);
            while (left > 0 && taken >= next->iov_len) {
                taken -= next->iov_len;
                ++next;
                --left;
            }
            if (left > 0) {
                next->iov_base = static_cast<uint8_t*>(next->iov_base) + taken;
                next->iov_len -= taken;
            }
        }
        return TransmitResult::sent;
    } catch (const std::exception& failure) {
        client.diagnostics.send_failure(failure.what(), current_tick());
        return started ? TransmitResult::cut : TransmitResult::not_sent;
    }
}

FrameChannel::FrameChannel(TavroClient* owner) noexcept : client(owner), pending{} {}

bool FrameChannel::send_request(uint8_t code, const uint8_t* payload, int32_t payload_length) {
    uint8_t header[kHeaderSize];
    const size_t length = payload_length > 0 ? static_cast<size_t>(payload_length) : 0;
    // Once a frame has gone out in part, the hub reads the next bytes as the rest of it: nothing
    // sent on this connection can be understood any more.
    if (cut) throw std::runtime_error(kUnusableText);
    build_request_header(header, sequence, code, payload, length);
    const TransmitResult result =
        transmit(*client, header, kHeaderSize, payload, static_cast<int32_t>(length));
    if (result == TransmitResult::cut) cut = true;
    if (result != TransmitResult::sent) return false;
    ++pending[code];
    ++total_pending;
    return true;
}

void FrameChannel::forget_pending() noexcept {
    std::memset(pending, 0, sizeof pending);
    total_pending = 0;
}

void FrameChannel::forget_request(uint8_t code) noexcept {
    if (pending[code] == 0) return;
    --pending[code];
    --total_pending;
}

// Runs for every frame, so it is inlined into both of feed()'s paths: a frame dispatched where it
// lies in the chunk and one completed in the frame buffer.
[[gnu::always_inline]] inline bool FrameChannel::dispatch(const uint8_t* whole, int32_t length) {
    const uint8_t code = whole[3];
    rx_state = 0;
    if (code == NOTE_SAMPLES && pending[NOTE_SAMPLES] == 0) [[likely]] {
        // Sample frames are nearly all the traffic: their handler, the table's entry for the
        // code, is called directly and inline. It never fails.
        return handle_samples_note(*this, *client, whole, length);
    }
    // A pending code without a response handler (a request sent with a code outside the command
    // list) is dropped like any unexpected frame rather than called through an empty entry.
    if (pending[code] != 0) {
        --pending[code];
        --total_pending;
        if (const FrameHandler handler = ResponseTable[code]) {
            return handler(*this, *client, whole, length);
        }
    } else if (code < NotificationTable.size() && NotificationTable[code] != nullptr) {
        return NotificationTable[code](*this, *client, whole, length);
    }
    client->diagnostics.ignored_response(code, current_tick());
    return true;
}

// The receive state machine. States 0 to 5 take the header one byte at a time; from state 6 on,
// the check byte and payload are copied in blocks, which stores the same bytes at the same places
// as taking them one by one. At a frame boundary, a header with both start bytes that lies whole
// in the chunk is taken in one step: byte by byte it would pass states 0 to 5 without output.
// If the whole frame lies in the chunk too, it is dispatched where it lies instead of being
// copied first; its handler sees the same bytes and the same length, and the state machine ends
// in state 0 either way. Nothing reads the frame buffer after a dispatch: each frame's header is
// written there before anything of it is read.
//
// A handler that fails does not stop the chunk: the frames after it are dispatched as usual, so
// no sample packet or response among them is lost and a frame cut at the chunk's end is still
// completed by the next chunk. Only a stop asked for by the client (a handle closed from inside a
// callback) ends the dispatch at once.
bool FrameChannel::feed(const uint8_t* bytes, int32_t count) {
    const uint8_t* const end = bytes + (count > 0 ? count : 0);
    const uint8_t* in = bytes;
    bool all_handled = true;
    while (in < end) {
        if (rx_state == 0 && end - in >= 6 && in[0] == kResponseStart0 &&
            in[1] == kResponseStart1) {
            const auto length = static_cast<uint16_t>(in[4] << 8 | in[5]);
            if (length > 6 && end - in >= length) {
                // The whole frame lies in the chunk: dispatched where it lies, without a copy.
                const uint8_t* const whole = in;
                in += length;
                if (!dispatch(whole, length)) all_handled = false;
                if (stopped) [[unlikely]]
                    return false;
                continue;
            }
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
                return all_handled;
            }
            if (!dispatch(frame, frame_length)) all_handled = false;
            if (stopped) [[unlikely]]
                return false;
            continue;
        }
        const uint8_t byte = *in++;
        frame[rx_state] = byte;
        switch (rx_state) {
        case 0:
            if (byte == kResponseStart0) {
                rx_state = 1;
            } else {
                client->diagnostics.unexpected_byte(byte, current_tick());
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
    return all_handled;
}

} // namespace pelkqelta
