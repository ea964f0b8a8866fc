// The command list as the library sees it: the installed rows (pelkqelta/detail/command_list.hpp,
// which the layers above the C interface expand too) and the library's own handler of each code.
// Everything in the library that names a code is derived from them: the CMD_ and NOTE_ constants,
// the list of request codes, the response and notification tables, the code each message is
// sent with, the simulator's dispatch and the names shown in logs.
//
// The handler of a row is PELK_RESPONSE_HANDLER_<NAME> for a request and
// PELK_NOTIFICATION_HANDLER_<NAME> for a notification: a row without one does not compile.
// Acknowledged commands share on_ack_response; a response with data has its own handler.
#pragma once

#include <pelkqelta/detail/command_list.hpp>

#define PELK_RESPONSE_HANDLER_GET_CONFIG on_config_response
#define PELK_RESPONSE_HANDLER_SET_CONFIG on_ack_response
#define PELK_RESPONSE_HANDLER_GET_DSP_PARAMETERS on_dsp_parameters_response
#define PELK_RESPONSE_HANDLER_SET_DSP_PARAMETERS on_ack_response
#define PELK_RESPONSE_HANDLER_SELECT_CHANNELS on_ack_response
#define PELK_RESPONSE_HANDLER_START_STOP_STREAM on_ack_response
#define PELK_RESPONSE_HANDLER_HEARTBEAT on_heartbeat_response
#define PELK_RESPONSE_HANDLER_SENSOR_CONTROL on_ack_response
#define PELK_RESPONSE_HANDLER_GET_DEVICE_INFO on_device_info_response
#define PELK_RESPONSE_HANDLER_GET_SENSOR_INFO on_sensor_info_response
#define PELK_RESPONSE_HANDLER_SET_FILTERBLOCK_SETTINGS on_ack_response
#define PELK_RESPONSE_HANDLER_GET_FILTERBLOCK_SETTINGS on_filterblock_settings_response
#define PELK_RESPONSE_HANDLER_JUMP_TO_BOOTLOADER on_ack_response
#define PELK_RESPONSE_HANDLER_GET_LOSS_STATS on_loss_stats_response

#define PELK_NOTIFICATION_HANDLER_SAMPLES handle_samples_note
#define PELK_NOTIFICATION_HANDLER_SENSOR_ENTRY on_sensor_entry_notification
#define PELK_NOTIFICATION_HANDLER_RECORD_LIST on_record_list
