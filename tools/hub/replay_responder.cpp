#include "replay_responder.h"

#include "link/commands.h"

#include <algorithm>
#include <cstdio>

namespace pelkqelta::hub {

void ReplayResponder::answer(const RequestFrame& request, ResponseOutlet& out) {
    const uint8_t code = request.code();
    const auto& recorded = recording.responses[code];
    if (recorded.empty()) {
        char line[96];
        std::snprintf(line, sizeof line,
                      "command %02X was never answered in the recording, not "
                      "answered",
                      code);
        out.bad_request(BadKind::unknown_command, line);
        return;
    }
    const std::vector<uint8_t>& response = recorded[std::min(used[code], recorded.size() - 1)];
    ++used[code];
    out.respond(code, request.sequence(), response.data(), response.size());
    const bool accepted = !response.empty() && response[0] == kAcknowledged;
    if (code == CMD_START_STOP_STREAM && request.payload_length() >= 1 && accepted) {
        out.stream(request.payload()[0] != 0);
    }
}

} // namespace pelkqelta::hub
