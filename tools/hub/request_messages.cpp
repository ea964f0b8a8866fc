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

// The code of each request by its NAME, for the read-back column, which names rows; None names
// no row.
struct RowCode {
#define PELK_ROW_CODE(name, code, ...) name = code,
    enum : int { None = -1, PELKQELTA_REQUESTS(PELK_ROW_CODE) };
#undef PELK_ROW_CODE
};

// The message that the answer to request `code` carries ("None" for none).
constexpr std::string_view answer_of(int code) {
#define PELK_ROW_ANSWER(name, code, text, reply, request, answer, ...)                             \
    case code:                                                                                     \
        return #answer;
    switch (code) { PELKQELTA_REQUESTS(PELK_ROW_ANSWER) }
#undef PELK_ROW_ANSWER
    return "None";
}

// By code, the get command that reads back what that set command writes, -1 for none. A set
// whose read-back answers another message than the one it writes does not compile.
std::array<int, 256> make_read_backs() {
    std::array<int, 256> table{};
    table.fill(-1);
#define PELK_READ_BACK(name, code, text, reply, request, answer, kind, read_back, ...)             \
    static_assert(RowCode::read_back < 0 || answer_of(RowCode::read_back) == #request,             \
                  #name " is read back by a get of another message");                              \
    table[code] = RowCode::read_back;
    PELKQELTA_REQUESTS(PELK_READ_BACK)
#undef PELK_READ_BACK
    return table;
}

const std::array<int, 256>& read_backs() {
    static const std::array<int, 256> table = make_read_backs();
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
    const int get = read_backs()[code];
    if (get < 0) return std::nullopt;
    return static_cast<uint8_t>(get);
}

uint32_t enabled_slots(const pelkwire_ChannelSelection& selection) {
    uint32_t slots = 0;
    for (pb_size_t i = 0; i < selection.entries_count; ++i) {
        const pelkwire_ChannelEntry& entry = selection.entries[i];
        // The bound keeps the shift below 28. Enabled entries for slots 0 and 5 give 1 | 32 = 33;
        // a disabled entry clears no bit that another entry set.
        if (entry.f2 && entry.f1 < kStreamSlots) slots |= 1U << entry.f1;
    }
    return slots;
}

} // namespace pelkqelta::hub
