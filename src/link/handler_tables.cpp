#include "link/handler_tables.h"

#include "link/command_handlers.h"
#include "link/command_list.h"
#include "link/commands.h"
#include "messages/message_handlers.h"
#include "streaming/samples_note.h"

#include <cstddef>
#include <type_traits>

namespace pelkqelta {
namespace {

constexpr std::array<FrameHandler, 256> make_response_table() {
    std::array<FrameHandler, 256> table{};
#define PELK_RESPONSE_ROW(name, code, ...) table[code] = PELK_RESPONSE_HANDLER_##name;
    PELKQELTA_REQUESTS(PELK_RESPONSE_ROW)
#undef PELK_RESPONSE_ROW
    return table;
}

constexpr std::array<FrameHandler, 24> make_notification_table() {
    std::array<FrameHandler, 24> table{};
#define PELK_NOTIFICATION_ROW(name, code, ...) table[code] = PELK_NOTIFICATION_HANDLER_##name;
    PELKQELTA_NOTIFICATIONS(PELK_NOTIFICATION_ROW)
#undef PELK_NOTIFICATION_ROW
    return table;
}

constexpr auto kResponses = make_response_table();
constexpr auto kNotifications = make_notification_table();

// A frame whose code is pending is always handed to its response handler, so every request
// row must name a handler, not a null pointer. The check is on the handler's type, which every
// compiler settles at compile time; comparing the address of a function defined elsewhere with
// null is not a constant expression for every compiler (gcc with -fsanitize=undefined).
#define PELK_HANDLER_IS_NAMED(name, ...)                                                           \
    static_assert(!std::is_null_pointer_v<decltype(PELK_RESPONSE_HANDLER_##name)>,                 \
                  "CMD_" #name " has no handler");
PELKQELTA_REQUESTS(PELK_HANDLER_IS_NAMED)
#undef PELK_HANDLER_IS_NAMED

// Two rows with one code would leave the first one's handler unreachable.
constexpr bool request_codes_are_distinct() {
    for (size_t i = 0; i < kRequestCodes.size(); ++i) {
        for (size_t j = i + 1; j < kRequestCodes.size(); ++j) {
            if (kRequestCodes[i] == kRequestCodes[j]) return false;
        }
    }
    return true;
}
static_assert(request_codes_are_distinct(), "two request rows share a code");

} // namespace

const std::array<FrameHandler, 256> ResponseTable = kResponses;
const std::array<FrameHandler, 24> NotificationTable = kNotifications;

} // namespace pelkqelta
