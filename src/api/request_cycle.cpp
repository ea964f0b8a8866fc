// How a call waits for its responses, and the polling loop.
#include "api/tavro_client.h"
#include "platform/deadlines.h"

#include <cstdio>
#include <stdexcept>

using namespace pelkqelta;

namespace {

[[noreturn]] void throw_response_timeout(int code) {
    char text[96];
    std::snprintf(text, sizeof text, "timeout: no response to command %02X within %u ms", code,
                  static_cast<unsigned>(kResponseTimeoutMs));
    throw std::runtime_error(text);
}

// The code a timed-out wait names: the call's own while it is unanswered, otherwise the first
// code still pending (the call's response may have come while an earlier heartbeat holds the
// wait).
int unanswered_code(const FrameChannel& channel, int awaited) {
    if (awaited != kNoCall && channel.pending_for(static_cast<uint8_t>(awaited)) != 0)
        return awaited;
    for (int code = 0; code < 256; ++code) {
        if (channel.pending_for(static_cast<uint8_t>(code)) != 0) return code;
    }
    return awaited;
}

// Clears the call's claim on responses however the call ends, so nothing stores into the
// caller's structure after the call has returned.
class CallScope {
  public:
    CallScope(TavroClient& waiting, uint8_t code, void* target) noexcept : client(waiting) {
        client.reply_target = target;
        client.reply_ok = false;
        client.awaited_code = code;
    }
    ~CallScope() {
        client.awaited_code = kNoCall;
        client.reply_target = nullptr;
    }
    CallScope(const CallScope&) = delete;
    CallScope& operator=(const CallScope&) = delete;

  private:
    TavroClient& client;
};

} // namespace

bool TavroClient::wait_for_responses() {
    const Tick deadline = deadline_after(kResponseTimeoutMs);
    while (channel.pending_total() != 0) {
        if (deadline_passed(deadline)) {
            const int code = unanswered_code(channel, awaited_code);
            channel.forget_pending();
            throw_response_timeout(code);
        }
        if (!socket.wait_readable(time_left(deadline))) continue;
        const int32_t received = socket.recv(rx_buffer, kReceiveSize, 0);
        if (received == 0) return false;
        if (!channel.feed(rx_buffer, received)) return false;
    }
    return true;
}

bool TavroClient::finish_call(uint8_t code, void* target) {
    const CallScope call(*this, code, target);
    if (!wait_for_responses()) return false;
    return reply_ok;
}

bool TavroClient::poll(int32_t timeout_ms) {
    const Tick deadline = deadline_after(static_cast<uint32_t>(timeout_ms));
    for (;;) {
        if (socket.wait_readable(time_left(deadline))) {
            const int32_t received = socket.recv(rx_buffer, kReceiveSize, 0);
            if (received == 0) return false;
            if (!channel.feed(rx_buffer, received)) return false;
        }
        if (deadline_passed(deadline)) return true;
    }
}
