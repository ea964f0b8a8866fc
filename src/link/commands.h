// Codes of the frame's code field, derived from the command list: the requests the library sends
// (each answered by one response carrying the same code) and the notifications the hub sends
// unasked.
#pragma once

#include "link/command_list.h"

#include <array>
#include <cstdint>
#include <string_view>

namespace pelkqelta {

#define PELK_DEFINE_REQUEST_CODE(name, code, ...) inline constexpr uint8_t CMD_##name = code;
PELKQELTA_REQUESTS(PELK_DEFINE_REQUEST_CODE)
#undef PELK_DEFINE_REQUEST_CODE

#define PELK_DEFINE_NOTIFICATION_CODE(name, code, ...) inline constexpr uint8_t NOTE_##name = code;
PELKQELTA_NOTIFICATIONS(PELK_DEFINE_NOTIFICATION_CODE)
#undef PELK_DEFINE_NOTIFICATION_CODE

// Every code the library sends a request with.
#define PELK_REQUEST_CODE(name, code, ...) code,
inline constexpr std::array kRequestCodes = {PELKQELTA_REQUESTS(PELK_REQUEST_CODE)};
#undef PELK_REQUEST_CODE

// Every code the hub sends unasked.
#define PELK_NOTIFICATION_CODE(name, code, ...) code,
inline constexpr std::array kNotificationCodes = {PELKQELTA_NOTIFICATIONS(PELK_NOTIFICATION_CODE)};
#undef PELK_NOTIFICATION_CODE

// What the response to a request carries.
enum class ReplyKind : uint8_t { Ack, Message, Record, Empty };

// The row of the command list for one code.
struct CommandInfo {
    uint8_t code;
    const char* name;
    ReplyKind reply;
    bool request; // false for a notification
};

#define PELK_REQUEST_ROW(name, code, text, reply, ...)                                             \
    CommandInfo{code, text, ReplyKind::reply, true},
#define PELK_NOTIFICATION_ROW(name, code, text, ...)                                               \
    CommandInfo{code, text, ReplyKind::Empty, false},
inline constexpr std::array kCommands = {PELKQELTA_REQUESTS(PELK_REQUEST_ROW)
                                             PELKQELTA_NOTIFICATIONS(PELK_NOTIFICATION_ROW)};
#undef PELK_REQUEST_ROW
#undef PELK_NOTIFICATION_ROW

// The row of `code`, or nullptr for a code that is in neither list.
constexpr const CommandInfo* find_command(uint8_t code) {
    for (const CommandInfo& row : kCommands) {
        if (row.code == code) return &row;
    }
    return nullptr;
}

// A Write's read-back names a Read of the list whose answer is the message the Write sends, so
// that the layers' read-merge-write and the replay's pairing read what was written.
constexpr bool reads_back(std::string_view read, std::string_view message) {
#define PELK_READ_ROW(name, code, text, reply, request, answer, kind, ...)                         \
    if (read == #name) return std::string_view(#kind) == "Read" && message == #answer;
    PELKQELTA_REQUESTS(PELK_READ_ROW)
#undef PELK_READ_ROW
    return false;
}
#define PELK_CHECK_READ_BACK(name, code, text, reply, request, answer, kind, read_back, ...)       \
    static_assert(std::string_view(#read_back) == "None" || reads_back(#read_back, #request),      \
                  "CMD_" #name "'s read-back is no Read of its message");
PELKQELTA_REQUESTS(PELK_CHECK_READ_BACK)
#undef PELK_CHECK_READ_BACK

// First payload byte of a response that accepts an acknowledged command.
inline constexpr uint8_t kAcknowledged = 0x06;

} // namespace pelkqelta
