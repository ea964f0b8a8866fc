#include "link/handler_tables.h"

#include "link/command_handlers.h"
#include "link/commands.h"
#include "messages/message_handlers.h"
#include "streaming/samples_note.h"

namespace pelkqelta {
namespace {

constexpr std::array<FrameHandler, 256> make_response_table() {
    std::array<FrameHandler, 256> table{};
    table[CMD_GET_CONFIG] = on_config_response;
    table[CMD_SET_CONFIG] = on_ack_response;
    table[CMD_GET_DSP_PARAMETERS] = on_dsp_parameters_response;
    table[CMD_SET_DSP_PARAMETERS] = on_ack_response;
    table[CMD_SELECT_CHANNELS] = on_ack_response;
    table[CMD_START_STOP_STREAM] = on_ack_response;
    table[CMD_HEARTBEAT] = on_heartbeat_response;
    table[CMD_SENSOR_CONTROL] = on_ack_response;
    table[CMD_GET_DEVICE_INFO] = on_device_info_response;
    table[CMD_GET_SENSOR_INFO] = on_sensor_info_response;
    table[CMD_SET_FILTERBLOCK_SETTINGS] = on_ack_response;
    table[CMD_GET_FILTERBLOCK_SETTINGS] = on_filterblock_settings_response;
    table[CMD_JUMP_TO_BOOTLOADER] = on_ack_response;
    table[CMD_GET_LOSS_STATS] = on_loss_stats_response;
    return table;
}

constexpr std::array<FrameHandler, 24> make_notification_table() {
    std::array<FrameHandler, 24> table{};
    table[NOTE_SAMPLES] = handle_samples_note;
    table[NOTE_SENSOR_ENTRY] = on_sensor_entry_notification;
    table[NOTE_RECORD_LIST] = on_record_list;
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
