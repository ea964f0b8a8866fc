#include "replay_responder.h"

#include "link/commands.h"
#include "request_messages.h"

#include <algorithm>
#include <cstdio>
#include <string>

namespace pelkqelta::hub {
namespace {

// The answer of an acknowledged command that is not carried out.
constexpr uint8_t kRefused = 0x15;

std::string hex_code(uint8_t code) {
    char text[8];
    std::snprintf(text, sizeof text, "%02X", code);
    return text;
}

} // namespace

// The count grows on past the end while the index is capped at the last entry: with three
// responses, successive calls give entries 0, 1, 2, 2. The early return keeps size() - 1 from
// wrapping around on an empty list.
const std::vector<uint8_t>* ReplayResponder::next_recorded(uint8_t code) {
    const auto& recorded = recording.responses[code];
    if (recorded.empty()) return nullptr;
    return &recorded[std::min(used[code]++, recorded.size() - 1)];
}

void ReplayResponder::answer(const protocol::RequestFrame& request, ResponseOutlet& out) {
    const uint8_t code = request.code();
    const CommandInfo* row = find_command(code);
    const auto send = [&](const uint8_t* payload, size_t length) {
        out.respond(code, request.sequence(), payload, length);
    };

    if (row != nullptr && row->request && row->reply == ReplyKind::Ack) {
        const bool with_message = carries_message(code);
        const bool well_formed =
            with_message ? payload_decodes(code, request.payload(), request.payload_length())
                         : code != CMD_START_STOP_STREAM || request.payload_length() >= 1;
        if (!well_formed) {
            out.bad_request(BadKind::undecodable_payload,
                            "command " + hex_code(code) + " with a payload of " +
                                std::to_string(request.payload_length()) +
                                " bytes that does not decode, refused");
            send(&kRefused, 1);
            return;
        }
        // Acknowledged as recorded; a command the recording never saw answered, as a hub would.
        const std::vector<uint8_t>* recorded = next_recorded(code);
        const uint8_t acknowledged = kAcknowledged;
        if (recorded != nullptr) {
            send(recorded->data(), recorded->size());
        } else {
            send(&acknowledged, 1);
        }
        const bool accepted =
            recorded == nullptr || (!recorded->empty() && (*recorded)[0] == kAcknowledged);
        if (!accepted) return;
        if (with_message) settings.set(code, request.payload(), request.payload_length());
        if (code == CMD_START_STOP_STREAM) out.stream(request.payload()[0] != 0);
        return;
    }
    if (settings.read(code, send)) return;
    if (const std::vector<uint8_t>* recorded = next_recorded(code)) {
        send(recorded->data(), recorded->size());
        return;
    }
    if (row != nullptr && row->request && row->reply == ReplyKind::Empty) {
        send(nullptr, 0);
        return;
    }
    char line[96];
    std::snprintf(line, sizeof line,
                  "command %02X was never answered in the recording, not answered", code);
    out.bad_request(BadKind::unknown_command, line);
}

} // namespace pelkqelta::hub
