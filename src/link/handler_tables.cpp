#include "link/handler_tables.h"

#include "link/command_handlers.h"
#include "link/commands.h"
#include "messages/message_handlers.h"
#include "streaming/samples_note.h"

namespace pelkqelta {
namespace {

constexpr std::array<FrameHandler, 256> make_response_table() {
    std::array<FrameHandler, 256> table{};
#define PELK_RESPONSE_ROW(name, code, text, reply, message, handler) table[code] = handler;
    PELK_REQUESTS(PELK_RESPONSE_ROW)
#undef PELK_RESPONSE_ROW
    return table;
}

constexpr std::array<FrameHandler, 24> make_notification_table() {
    std::array<FrameHandler, 24> table{};
#define PELK_NOTIFICATION_ROW(name, code, text, handler) table[code] = handler;
    PELK_NOTIFICATIONS(PELK_NOTIFICATION_ROW)
#undef PELK_NOTIFICATION_ROW
    return table;
}

constexpr auto kResponses = make_response_table();
constexpr auto kNotifications = make_notification_table();

// A frame whose code is pending is always handed to its response handler, so every code that
// is ever sent needs one.
constexpr bool every_request_has_a_handler() {
    for (const uint8_t code : kRequestCodes) {
        if (kResponses[code] == nullptr) return false;
    }
    return true;
}
static_assert(every_request_has_a_handler());

} // namespace

const std::array<FrameHandler, 256> ResponseTable = kResponses;
const std::array<FrameHandler, 24> NotificationTable = kNotifications;

} // namespace pelkqelta
