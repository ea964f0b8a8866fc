/*
 * Keeps what clients set under the code of the get command that reads it back, with the channel
 * selection held apart as slot bits. One mutex guards both, since connections on different threads
 * share the object.
 */
#include "replay_settings.h"

#include "hub_messages.pb.h"
#include "link/commands.h"
#include "request_messages.h"

#include <pb_decode.h>

namespace pelkqelta::hub {

ReplaySettings::ReplaySettings(uint32_t recorded_slots) : slots(recorded_slots) {
    // Room for any message up front, so that setting a value never allocates.
    for (unsigned code = 0; code < 256; ++code) {
        if (const auto get = reading_command(static_cast<uint8_t>(code)))
            values[*get].bytes.reserve(1024);
    }
}

void ReplaySettings::set(uint8_t code, const uint8_t* payload, size_t length) {
    if (code == CMD_SELECT_CHANNELS) {
        pelkwire_ChannelSelection selection{};
        pb_istream_t stream = pb_istream_from_buffer(payload, length);
        // A selection that does not decode leaves the earlier one in force. Decoding comes before
        // the lock, which then covers only the assignment.
        if (!pb_decode(&stream, pelkwire_ChannelSelection_fields, &selection)) return;
        const uint32_t enabled = enabled_slots(selection);
        const std::lock_guard guard(lock);
        slots = enabled;
        return;
    }
    const auto get = reading_command(code);
    // A set command without a matching get is not stored.
    if (!get) return;
    const std::lock_guard guard(lock);
    Value& value = values[*get];
    value.bytes.assign(payload, payload + length);
    value.set = true;
}

uint32_t ReplaySettings::selected_slots() {
    const std::lock_guard guard(lock);
    return slots;
}

} // namespace pelkqelta::hub
