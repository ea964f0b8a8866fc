// How a call waits for its responses, and the polling loop.
#include "api/tavro_client.h"
#include "platform/deadlines.h"
#include "platform/system_failure.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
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

// Receives what is already queued, without a readiness wait. Returns the count, 0 when the hub has
// closed the connection, or -1 when nothing was queued, and the caller then waits as usual. A
// failure throws exactly as the waiting receive does.
int32_t receive_now(WSocket& socket, uint8_t* buffer) {
    const int32_t received = socket.recv_raw(buffer, kReceiveSize, MSG_DONTWAIT);
    if (received >= 0) return received;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return -1;
    throw_last_system_failure("recv");
}

} // namespace

bool TavroClient::wait_for_responses() {
    const Tick deadline = deadline_after(kResponseTimeoutMs);
    // Every wait is a readiness wait that ends when the deadline has passed, to the microsecond:
    // a receive that blocks by itself would end on the system's coarse timer for long spans,
    // tens of milliseconds late. After a receive that filled the whole buffer, more bytes are as
    // a rule queued and are taken at once, without a wait.
    bool receive_at_once = false;
    while (channel.pending_total() != 0) {
        if (deadline_passed(deadline)) {
            const int code = unanswered_code(channel, awaited_code);
            channel.forget_pending();
            throw_response_timeout(code);
        }
        int32_t received = receive_at_once ? receive_now(socket, rx_buffer) : -1;
        receive_at_once = false;
        if (received < 0) {
            if (!socket.wait_readable_micros(micros_until_passed(deadline, read_clock()))) continue;
            received = socket.recv(rx_buffer, kReceiveSize, 0);
        }
        if (received == 0) return false;
        receive_at_once = received == kReceiveSize;
        if (!channel.feed(rx_buffer, received)) return false;
    }
    return true;
}

TavroClient::ReceivingCall::ReceivingCall(TavroClient& owner) : client(owner) {
    if (client.receiving) throw std::runtime_error(kBusyText);
    client.receiving = true;
}

bool TavroClient::finish_call(uint8_t code, void* out, size_t out_size) {
    const CallScope call(*this, code, out != nullptr ? staged_reply : nullptr);
    // A wait that fails or is interrupted (a signal, a closed connection, a failing handler)
    // takes the call's own request off the pending counts, as a timeout does: nobody waits for
    // its response any more, and the next call must not wait for it in its place. A response
    // that still comes is dropped as unexpected.
    bool answered = false;
    try {
        answered = wait_for_responses();
    } catch (...) {
        channel.forget_request(code);
        throw;
    }
    if (!answered) channel.forget_request(code);
    if (!answered || !reply_ok) return false;
    if (out != nullptr) std::memcpy(out, staged_reply, out_size);
    return true;
}

bool TavroClient::poll(int32_t timeout_ms) {
    const ReceivingCall call(*this);
    if (channel.is_cut()) throw std::runtime_error(kUnusableText);
    const PollSchedule schedule(timeout_ms, current_tick());
    bool more_queued = false;
    for (;;) {
        int32_t received = more_queued ? receive_now(socket, rx_buffer) : -1;
        more_queued = false;
        if (received < 0 && socket.wait_readable_micros(schedule.wait_micros(read_clock()))) {
            received = socket.recv(rx_buffer, kReceiveSize, 0);
        }
        if (received == 0) return false;
        if (received > 0) {
            more_queued = received == kReceiveSize;
            if (!channel.feed(rx_buffer, received)) return false;
        }
        if (schedule.finished(current_tick())) return true;
    }
}
