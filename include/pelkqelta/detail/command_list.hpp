/**
 * @file pelkqelta/detail/command_list.hpp
 * @brief The one list of the protocol's codes, from which every layer derives its commands.
 *
 * Not an interface of its own: the library, the C++ classes, the Python bindings, the CLI and the
 * simulator expand these lists into their constants, tables, methods, subcommands and help.
 * Adding a command is one row here plus its response handler in the library (and its message, if
 * it has a new one). The file holds nothing but macros, so C and C++17 code may include it.
 */
#ifndef PELKQELTA_DETAIL_COMMAND_LIST_HPP
#define PELKQELTA_DETAIL_COMMAND_LIST_HPP

// clang-format off
/**
 * @brief Every request.
 *
 * PELKQELTA_REQUESTS(X) calls, for every request,
 *   X(NAME, code, "name", Reply, Request, Answer, Kind, ReadBack,
 *     c_function, cpp_method, py_method, argument, "cli", "summary", "cli help")
 * with
 *   NAME        the constant's name after CMD_;
 *   code        the frame code of the request and of its response;
 *   "name"      the operation's one display name, in logs, error texts and the dissector;
 *   Reply       what the response carries: Ack (one acknowledgement byte), Message (a settings
 *               message), Record (the raw 92-byte device-information record) or Empty (nothing;
 *               the call does not wait for it);
 *   Request     the message structure the request carries, or None;
 *   Answer      the message structure the response carries (DeviceInfo for the record), or None;
 *   Kind        how the layers offer it: Read (no argument, returns Answer), Write (takes
 *               Request, returns nothing), Command (no argument, returns nothing) or Switch (one
 *               code sent with an on/off byte, offered as the pair start_X / stop_X);
 *   ReadBack    for a Write, the NAME of the Read that returns what it wrote, so that the layers
 *               can read, merge and write back; None where nothing reads it back;
 *   c_function  the C export that makes the call;
 *   cpp_method  the method of pelkqelta::Hub and pelkqelta::Session: a Read's getter, a Write's
 *               overload or name, a Command's name, a Switch's X of start_X / stop_X;
 *   py_method   the method of the Python Hub and Session (the extension module binds a Read
 *               as get_<py_method>), a Switch's X as for C++;
 *   argument    a Write's parameter name (in C++ and as the Python keyword), None otherwise;
 *   "cli"       the qelta subcommand's words: "group command" or "command"; a Switch's group,
 *               whose subcommands are start and stop;
 *   "summary"   one line saying what the call does, without a final full stop, as the C++ and
 *               Python documentation and the command tables show it;
 *   "cli help"  the subcommand's one line in `qelta --help` (a Switch's group line).
 *
 * The rows are in the order of their codes, except that a get comes before the set it reads
 * back; the layers offer and list the calls in this order.
 */
#define PELKQELTA_REQUESTS(X)                                                                      \
    X(GET_CONFIG, 0x01, "get configuration", Message, None, Config, Read, None,                    \
      qelta_get_config, config, config, None, "config get",                                        \
      "Reads the configuration",                                                                   \
      "Print the configuration as JSON")                                                           \
    X(SET_CONFIG, 0x02, "set configuration", Ack, Config, None, Write, GET_CONFIG,                 \
      qelta_set_config, set, set_config, config, "config set",                                     \
      "Writes the configuration",                                                                  \
      "Write the configuration from JSON")                                                         \
    X(GET_DSP_PARAMETERS, 0x03, "get DSP parameters", Message, None, DspParameters, Read, None,    \
      qelta_get_dsp_parameters, dsp_parameters, dsp_parameters, None, "dsp get",                   \
      "Reads the DSP parameters",                                                                  \
      "Print the DSP parameters as JSON")                                                          \
    X(SET_DSP_PARAMETERS, 0x04, "set DSP parameters", Ack, DspParameters, None, Write,             \
      GET_DSP_PARAMETERS,                                                                          \
      qelta_set_dsp_parameters, set, set_dsp_parameters, parameters, "dsp set",                    \
      "Writes the DSP parameters",                                                                 \
      "Write the DSP parameters from JSON")                                                        \
    X(SELECT_CHANNELS, 0x06, "select channels", Ack, ChannelSelection, None, Write, None,          \
      qelta_select_channels, select_channels, select_channels, selection, "channels set",          \
      "Writes the channel selection (entry f1 = kind*4 + index, f2 = on)",                         \
      "Write the channel selection from JSON")                                                     \
    X(START_STOP_STREAM, 0x14, "start or stop streaming", Ack, None, None, Switch, None,           \
      qelta_start_stop_stream, streaming, streaming, None, "stream-control",                       \
      "Asks the hub to start or stop streaming (which streams is the hub's choice)",               \
      "Start or stop streaming")                                                                   \
    X(HEARTBEAT, 0xCA, "heartbeat", Empty, None, None, Command, None,                              \
      qelta_send_heartbeat, heartbeat, heartbeat, None, "heartbeat",                               \
      "Sends a heartbeat; its answer is taken in by the next call that reads",                     \
      "Send a heartbeat and wait for the hub's answer")                                            \
    X(SENSOR_CONTROL, 0xD6, "sensor control", Ack, SensorControl, None, Write, None,               \
      qelta_sensor_control, sensor_control, sensor_control, control, "sensor-control",             \
      "Sends a sensor-control message",                                                            \
      "Send a sensor-control message from JSON")                                                   \
    X(GET_DEVICE_INFO, 0xD7, "get device information", Record, None, DeviceInfo, Read, None,       \
      qelta_get_device_info, device_info, device_info, None, "device-info",                        \
      "The hub's 92-byte device-information record, unchanged",                                    \
      "Print the 92-byte device-information record as hex")                                        \
    X(GET_SENSOR_INFO, 0xD8, "get sensor information", Message, None, SensorInfo, Read, None,      \
      qelta_get_sensor_info, sensor_info, sensor_info, None, "sensor-info",                        \
      "Reads the sensor information",                                                              \
      "Print the sensor information as JSON")                                                      \
    X(GET_FILTERBLOCK_SETTINGS, 0xE1, "get filter-block settings", Message, None,                  \
      FilterblockSettings, Read, None,                                                             \
      qelta_get_filterblock_settings, filterblock_settings, filterblock_settings, None,            \
      "filterblocks get",                                                                          \
      "Reads the filter-block settings",                                                           \
      "Print the filter-block settings as JSON")                                                   \
    X(SET_FILTERBLOCK_SETTINGS, 0xE0, "set filter-block settings", Ack, FilterblockSettings,       \
      None, Write, GET_FILTERBLOCK_SETTINGS,                                                       \
      qelta_set_filterblock_settings, set, set_filterblock_settings, settings,                     \
      "filterblocks set",                                                                          \
      "Writes the filter-block settings",                                                          \
      "Write the filter-block settings from JSON")                                                 \
    X(JUMP_TO_BOOTLOADER, 0xF4, "jump to bootloader", Ack, None, None, Command, None,              \
      qelta_jump_to_bootloader, jump_to_bootloader, jump_to_bootloader, None, "bootloader",        \
      "Makes the hub jump to its bootloader",                                                      \
      "Make the hub jump to its bootloader (asks for confirmation)")                               \
    X(GET_LOSS_STATS, 0xFE, "get loss statistics", Message, None, LossStats, Read, None,           \
      qelta_get_loss_stats, loss_stats, loss_stats, None, "loss-stats",                            \
      "Reads the loss statistics",                                                                 \
      "Print the loss statistics as JSON")

/**
 * @brief Every notification.
 *
 * PELKQELTA_NOTIFICATIONS(X) calls X(NAME, code, "name") for every notification the hub sends
 * unasked, with the columns as above (the constant is NOTE_NAME).
 */
#define PELKQELTA_NOTIFICATIONS(X)                                                                 \
    X(SAMPLES, 0x15, "samples")                                                                    \
    X(SENSOR_ENTRY, 0x16, "sensor entry")                                                          \
    X(RECORD_LIST, 0x17, "record list")

/**
 * @brief Every group of qelta subcommands.
 *
 * PELKQELTA_CLI_GROUPS(X) calls X("group", "help") for every first word of the "cli" column
 * that groups a Read and a Write (or a Write alone), with the group's line in `qelta --help`.
 */
#define PELKQELTA_CLI_GROUPS(X)                                                                    \
    X("config", "Read or write the configuration")                                                 \
    X("dsp", "Read or write the DSP parameters")                                                   \
    X("filterblocks", "Read or write the filter-block settings")                                   \
    X("channels", "Select the channels the hub streams")
// clang-format on

#endif // PELKQELTA_DETAIL_COMMAND_LIST_HPP
