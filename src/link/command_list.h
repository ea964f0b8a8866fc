// The one list of the protocol's codes. Everything that names a code is derived from it: the
// CMD_ and NOTE_ constants, the list of request codes, the response and notification tables,
// the simulator's dispatch and the names shown in logs. Adding a command is one row here plus
// its handler.
//
// PELK_REQUESTS(X) calls X(NAME, code, "name", Reply, Message, handler) for every request:
//   NAME     the constant's name after CMD_;
//   code     the frame code of the request and of its response;
//   "name"   what the operation is called in texts;
//   Reply    what the response carries: Ack (one acknowledgement byte), Message (a settings
//            message), Record (the raw 92-byte device-information record) or Empty (nothing);
//   Message  the message structure the request carries, or None;
//   handler  the library's response handler for that code.
// PELK_NOTIFICATIONS(X) calls X(NAME, code, "name", handler) for every notification.
#pragma once

#define PELK_REQUESTS(X)                                                                           \
    X(GET_CONFIG, 0x01, "get configuration", Message, None, on_config_response)                    \
    X(SET_CONFIG, 0x02, "set configuration", Ack, Config, on_ack_response)                         \
    X(GET_DSP_PARAMETERS, 0x03, "get DSP parameters", Message, None, on_dsp_parameters_response)   \
    X(SET_DSP_PARAMETERS, 0x04, "set DSP parameters", Ack, DspParameters, on_ack_response)         \
    X(SELECT_CHANNELS, 0x06, "select channels", Ack, ChannelSelection, on_ack_response)            \
    X(START_STOP_STREAM, 0x14, "start or stop streaming", Ack, None, on_ack_response)              \
    X(HEARTBEAT, 0xCA, "heartbeat", Empty, None, on_heartbeat_response)                            \
    X(SENSOR_CONTROL, 0xD6, "sensor control", Ack, SensorControl, on_ack_response)                 \
    X(GET_DEVICE_INFO, 0xD7, "get device information", Record, None, on_device_info_response)      \
    X(GET_SENSOR_INFO, 0xD8, "get sensor information", Message, None, on_sensor_info_response)     \
    X(SET_FILTERBLOCK_SETTINGS, 0xE0, "set filter-block settings", Ack, FilterblockSettings,       \
      on_ack_response)                                                                             \
    X(GET_FILTERBLOCK_SETTINGS, 0xE1, "get filter-block settings", Message, None,                  \
      on_filterblock_settings_response)                                                            \
    X(JUMP_TO_BOOTLOADER, 0xF4, "jump to bootloader", Ack, None, on_ack_response)                  \
    X(GET_LOSS_STATS, 0xFE, "get loss statistics", Message, None, on_loss_stats_response)

#define PELK_NOTIFICATIONS(X)                                                                      \
    X(SAMPLES, 0x15, "samples", handle_samples_note)                                               \
    X(SENSOR_ENTRY, 0x16, "sensor entry", on_sensor_entry_notification)                            \
    X(RECORD_LIST, 0x17, "record list", on_record_list)
