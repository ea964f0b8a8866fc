/*
 * Dispatches each request through a 256-entry table indexed by command code, built once from the
 * request list. answer() calls the member function it finds there; that handler reads or changes
 * the hub state or steers the outlet, and replies with the request's own code and sequence.
 * Acknowledged commands all end in acknowledge(), which sends a single result byte, while gets
 * send an encoded message and empty replies no payload. With the refuse option, acknowledged
 * commands are turned down before they have an effect.
 */
#include "simulated_responder.h"

#include "link/commands.h"
#include "link/frame_format.h"
#include "request_messages.h"

#include <cstdio>
#include <string>

namespace pelkqelta::hub {
namespace {

// The answer of an acknowledged command that the hub does not carry out.
constexpr uint8_t kRefused = 0x15;

// The answer by what the response carries: acknowledged commands with a message store it,
// those without are only acknowledged, gets (messages and the raw record) come from the state.
template <ReplyKind reply, class Message>
constexpr SimulatedResponder::Answer answer_for() {
    // The test for pelkwire_None has to come first: the next branch also matches Ack and would
    // instantiate answer_set for a message that carries nothing.
    if constexpr (reply == ReplyKind::Ack && std::is_same_v<Message, pelkwire_None>) {
        return &SimulatedResponder::answer_plain_ack;
    } else if constexpr (reply == ReplyKind::Ack) {
        return &SimulatedResponder::answer_set<Message>;
    } else if constexpr (reply == ReplyKind::Empty) {
        return &SimulatedResponder::answer_empty;
    } else {
        return &SimulatedResponder::answer_get;
    }
}

std::array<SimulatedResponder::Rule, 256> make_rules() {
    std::array<SimulatedResponder::Rule, 256> rules{};
#define PELK_SIMULATED_RULE(name, code, text, reply, message, ...)                                 \
    rules[code] = {answer_for<ReplyKind::reply, pelkwire_##message>(), pelkwire_##message##_fields};
    // Has to run before the two overrides below, because it assigns whole entries and would put
    // the general handlers back. The overrides replace only the answer and keep the entry's
    // message descriptor. Codes the list lacks keep nullptr.
    PELKQELTA_REQUESTS(PELK_SIMULATED_RULE)
#undef PELK_SIMULATED_RULE
    // Two acknowledged commands do more than acknowledge.
    rules[CMD_START_STOP_STREAM].answer = &SimulatedResponder::answer_stream_control;
    rules[CMD_JUMP_TO_BOOTLOADER].answer = &SimulatedResponder::answer_bootloader;
    return rules;
}

std::string hex_code(uint8_t code) {
    char text[8];
    std::snprintf(text, sizeof text, "%02X", code);
    return text;
}

} // namespace

const std::array<SimulatedResponder::Rule, 256>& SimulatedResponder::rules() {
    // Built on the first call; C++ makes that initialization thread-safe, which matters because
    // each connection answers on its own thread. Afterwards the table is only read, so it needs no
    // lock.
    static const std::array<Rule, 256> table = make_rules();
    return table;
}

void SimulatedResponder::answer(const protocol::RequestFrame& request, ResponseOutlet& out) {
    const Answer chosen = rules()[request.code()].answer;
    if (chosen == nullptr) {
        // An unknown code is reported but gets no response frame, unlike a refused command.
        out.bad_request(BadKind::unknown_command, "unknown command " + hex_code(request.code()) +
                                                      " (" + std::to_string(request.length) +
                                                      " bytes), not answered");
        return;
    }
    (this->*chosen)(request, out);
}

void SimulatedResponder::acknowledge(const protocol::RequestFrame& request, ResponseOutlet& out,
                                     bool accepted) {
    const uint8_t answer = accepted ? kAcknowledged : kRefused;
    out.respond(request.code(), request.sequence(), &answer, 1);
}

void SimulatedResponder::answer_get(const protocol::RequestFrame& request, ResponseOutlet& out) {
    uint8_t reply[kMaxMessageEncoding];
    size_t reply_length = 0;
    if (!state.encode_reply(request.code(), reply, reply_length)) {
        out.event("could not encode the answer to " + hex_code(request.code()));
        return;
    }
    out.respond(request.code(), request.sequence(), reply, reply_length);
}

void SimulatedResponder::answer_empty(const protocol::RequestFrame& request, ResponseOutlet& out) {
    out.respond(request.code(), request.sequence(), nullptr, 0);
}

void SimulatedResponder::answer_plain_ack(const protocol::RequestFrame& request,
                                          ResponseOutlet& out) {
    acknowledge(request, out, !options.refuse);
}

template <class Message>
void SimulatedResponder::answer_set(const protocol::RequestFrame& request, ResponseOutlet& out) {
    // Refusing comes before decoding, so a malformed payload is not reported as a bad request in
    // this mode and the state stays as it was.
    if (options.refuse) {
        acknowledge(request, out, false);
        return;
    }
    // The descriptor comes from the same table entry that selected this instantiation, so it
    // describes the same type as Message.
    const pb_msgdesc_t* fields = rules()[request.code()].message;
    if (state.store<Message>(fields, request.payload(), request.payload_length())) {
        acknowledge(request, out, true);
        return;
    }
    out.bad_request(BadKind::undecodable_payload, "command " + hex_code(request.code()) +
                                                      " with a payload of " +
                                                      std::to_string(request.payload_length()) +
                                                      " bytes that does not decode, refused");
    acknowledge(request, out, false);
}

void SimulatedResponder::answer_stream_control(const protocol::RequestFrame& request,
                                               ResponseOutlet& out) {
    // A missing flag is reported even when everything is refused, and the payload is not read
    // below unless it has at least one byte.
    if (options.refuse || request.payload_length() < 1) {
        if (request.payload_length() < 1) {
            out.bad_request(BadKind::undecodable_payload, "start/stop without its flag, refused");
        }
        acknowledge(request, out, false);
        return;
    }
    // The acknowledgement is handed over before streaming is switched, so it is queued ahead of
    // the samples. Any nonzero first byte starts, 0 stops, and further bytes are ignored.
    acknowledge(request, out, true);
    out.stream(request.payload()[0] != 0);
}

void SimulatedResponder::answer_bootloader(const protocol::RequestFrame& request,
                                           ResponseOutlet& out) {
    if (!options.refuse) out.event("bootloader jump requested (the simulator stays up)");
    acknowledge(request, out, !options.refuse);
}

} // namespace pelkqelta::hub
