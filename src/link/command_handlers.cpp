/*
 * Turns complete frames into the outcome of the waiting call, through the client's reply_ok and
 * reply_target. A reply that is not awaited changes neither, and a refused or misshapen one still
 * returns true, so reading goes on. A record list whose sizes do not add up returns false.
 */
#include "link/command_handlers.h"

#include "api/tavro_client.h"
#include "link/frame_format.h"

#include <cstring>

namespace pelkqelta {

bool on_ack_response(FrameChannel&, TavroClient& client, const uint8_t* frame, int32_t length) {
    // An acknowledgement left over from a call that has already returned must not decide the
    // result of the call now waiting.
    if (client.awaits(frame[3])) client.reply_ok = is_acknowledgement(frame, length);
    return true;
}

bool on_heartbeat_response(FrameChannel&, TavroClient&, const uint8_t*, int32_t) {
    return true;
}

bool on_device_info_response(FrameChannel&, TavroClient& client, const uint8_t* frame,
                             int32_t length) {
    if (!client.awaits(CMD_GET_DEVICE_INFO)) return true;
    // Failure is set first, so a frame that is not exactly 99 bytes leaves a failed reply and an
    // untouched target.
    client.reply_ok = false;
    if (length != static_cast<int32_t>(kHeaderSize + sizeof(DeviceInfo))) return true;
    std::memcpy(client.reply_target, frame + kHeaderSize, sizeof(DeviceInfo));
    client.reply_ok = true;
    return true;
}

bool on_record_list(FrameChannel&, TavroClient& client, const uint8_t* frame, int32_t length) {
    constexpr int32_t kRecordHeader = 4;
    constexpr int32_t kElementSize = 16;
    const uint8_t* record = frame + kHeaderSize;
    int32_t rest = length - static_cast<int32_t>(kHeaderSize);
    if (rest == 0) return true;
    for (;;) {
        if (rest < kRecordHeader) return false;
        const uint8_t identifier = record[0];
        const uint8_t count = record[1];
        // A count of 2 gives 4 + 32 = 36 bytes; the largest, 255, gives 4084.
        const int32_t size = kRecordHeader + kElementSize * count;
        // Records ahead of a truncated one have already been passed on by now.
        if (rest < size) return false;
        const bool ok = on_record(client, identifier, record + kRecordHeader, count);
        record += size;
        rest -= size;
        if (rest == 0) return ok;
        if (!ok) return false;
    }
}

bool on_record(TavroClient&, uint8_t, const uint8_t*, uint8_t) {
    return true;
}

} // namespace pelkqelta
