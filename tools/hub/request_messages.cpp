#include "request_messages.h"

#include "link/commands.h"
#include "sample_signal.h"

#include <array>
#include <pb_decode.h>
#include <string_view>
#include <type_traits>

namespace pelkqelta::hub {
namespace {

using Decodes = bool (*)(const uint8_t*, size_t);

template <class Message>
bool decodes(const pb_msgdesc_t* fields, const uint8_t* payload, size_t length) {
    Message decoded{};
    pb_istream_t stream = pb_istream_from_buffer(payload, length);
    return pb_decode(&stream, fields, &decoded);
}

std::array<Decodes, 256> make_decoders() {
    std::array<Decodes, 256> table{};
#define PELK_MESSAGE_DECODER(name, code, text, reply, message, ...)                                \
    if constexpr (!std::is_same_v<pelkwire_##message, pelkwire_None>) {                            \
        table[code] = [](const uint8_t* payload, size_t length) {                                  \
            return decodes<pelkwire_##message>(pelkwire_##message##_fields, payload, length);      \
        };                                                                                         \
    }
    PELKQELTA_REQUESTS(PELK_MESSAGE_DECODER)
#undef PELK_MESSAGE_DECODER
    return table;
}

const std::array<Decodes, 256>& decoders() {
    static const std::array<Decodes, 256> table = make_decoders();
    return table;
}

} // namespace

bool carries_message(uint8_t code) {
    return decoders()[code] != nullptr;
}

bool payload_decodes(uint8_t code, const uint8_t* payload, size_t length) {
    const Decodes decode = decoders()[code];
    return decode != nullptr && decode(payload, length);
}

std::optional<uint8_t> reading_command(uint8_t code) {
    const CommandInfo* set = find_command(code);
    if (set == nullptr || !set->request) return std::nullopt;
    const std::string_view name = set->name;
    if (name.substr(0, 4) != "set ") return std::nullopt;
    for (const CommandInfo& row : kCommands) {
        const std::string_view other = row.name;
        if (row.request && row.reply == ReplyKind::Message && other.substr(0, 4) == "get " &&
            other.substr(4) == name.substr(4))
            return row.code;
    }
    return std::nullopt;
}

uint32_t enabled_slots(const pelkwire_ChannelSelection& selection) {
    uint32_t slots = 0;
    for (pb_size_t i = 0; i < selection.entries_count; ++i) {
        const pelkwire_ChannelEntry& entry = selection.entries[i];
        if (entry.f2 && entry.f1 < kStreamSlots) slots |= 1U << entry.f1;
    }
    return slots;
}

} // namespace pelkqelta::hub
