// The commands that carry a message: get calls send a bare request and take the decoded response
// into the caller's structure; set calls send the encoded structure and wait for the
// acknowledgement.
#include "api/tavro_client.h"
#include "link/commands.h"

using namespace pelkqelta;

// CMD_GET_CONFIG has to be the code that on_config_response passes to awaits(): with another code
// the decoded response would count as unawaited and be dropped. `out` is untyped, so the compiler
// cannot check it; it must have room for a whole Config.
bool TavroClient::get_config(void* out) {
    return run_get<Config>(CMD_GET_CONFIG, out, [&] { return channel.send_get_config(); });
}

// The code waited for is named here, while the code sent comes from the command list's row for
// Config. The two must stay equal.
bool TavroClient::set_config(const Config& config) {
    return run_call(CMD_SET_CONFIG, [&] { return channel.send_encoded(config); });
}

// The structure is copied whole, so `out` needs room for a full DspParameters even when few
// entries arrive; entries past the count come back as zeros.
bool TavroClient::get_dsp_parameters(void* out) {
    return run_get<DspParameters>(CMD_GET_DSP_PARAMETERS, out,
                                  [&] { return channel.send_get_dsp_parameters(); });
}

// The parameter's type picks the send_encoded overload, and with it the buffer size and the
// request code. An entry count above its bound makes the send return false before the channel is
// touched.
bool TavroClient::set_dsp_parameters(const DspParameters& parameters) {
    return run_call(CMD_SET_DSP_PARAMETERS, [&] { return channel.send_encoded(parameters); });
}

// On a payload that does not decode, the handler returns false before it reaches store_reply, so
// `out` keeps its old contents.
bool TavroClient::get_filterblock_settings(void* out) {
    return run_get<FilterblockSettings>(CMD_GET_FILTERBLOCK_SETTINGS, out,
                                        [&] { return channel.send_get_filterblock_settings(); });
}

// The 324-byte request buffer is smaller than the largest possible encoding, so settings with a
// valid count can still be refused when their values are large. Nothing is sent in that case.
bool TavroClient::set_filterblock_settings(const FilterblockSettings& settings) {
    return run_call(CMD_SET_FILTERBLOCK_SETTINGS, [&] { return channel.send_encoded(settings); });
}

// With a valid count the encoding always fits its 52-byte buffer, so size alone never causes a
// refusal here.
bool TavroClient::select_channels(const ChannelSelection& selection) {
    return run_call(CMD_SELECT_CHANNELS, [&] { return channel.send_encoded(selection); });
}

// Whether a message fits depends on its values: the buffer holds 14 bytes, less than the largest
// encoding, and a longer one is refused rather than cut short.
bool TavroClient::sensor_control(const SensorControl& control) {
    return run_call(CMD_SENSOR_CONTROL, [&] { return channel.send_encoded(control); });
}

// The response is decoded into a local first and copied only while this code is awaited, so a late
// one cannot overwrite the structure of a later call of another kind.
bool TavroClient::get_loss_stats(void* out) {
    return run_get<LossStats>(CMD_GET_LOSS_STATS, out,
                              [&] { return channel.send_get_loss_stats(); });
}

// `out` must have room for a whole SensorInfo; entries_count tells how many of its entries were
// received, and the rest are zero.
bool TavroClient::get_sensor_info(void* out) {
    return run_get<SensorInfo>(CMD_GET_SENSOR_INFO, out,
                               [&] { return channel.send_get_sensor_info(); });
}
