// The responses of the get commands that carry a message.
#include "api/tavro_client.h"
#include "link/commands.h"
#include "messages/decode_payload.h"
#include "messages/message_handlers.h"

namespace pelkqelta {
namespace {

// The decode target is a local, so a payload that fails halfway never reaches the caller. Only
// the call waiting for `code` gets the result: a response to a call that has already returned
// must not land in a later call's structure, which may be of another type and smaller.
template <class Message>
bool store_response(TavroClient& client, uint8_t code, const uint8_t* frame, int32_t length) {
    typename Wire<Message>::type decoded;
    if (!decode_payload<Message>(frame, length, decoded)) return false;
    if (!client.awaits(code)) return true;
    return client.store_reply(decoded);
}

} // namespace

bool on_config_response(FrameChannel&, TavroClient& client, const uint8_t* frame, int32_t length) {
    return store_response<Config>(client, CMD_GET_CONFIG, frame, length);
}

bool on_dsp_parameters_response(FrameChannel&, TavroClient& client, const uint8_t* frame,
                                int32_t length) {
    return store_response<DspParameters>(client, CMD_GET_DSP_PARAMETERS, frame, length);
}

bool on_filterblock_settings_response(FrameChannel&, TavroClient& client, const uint8_t* frame,
                                      int32_t length) {
    return store_response<FilterblockSettings>(client, CMD_GET_FILTERBLOCK_SETTINGS, frame, length);
}

bool on_loss_stats_response(FrameChannel&, TavroClient& client, const uint8_t* frame,
                            int32_t length) {
    return store_response<LossStats>(client, CMD_GET_LOSS_STATS, frame, length);
}

bool on_sensor_info_response(FrameChannel&, TavroClient& client, const uint8_t* frame,
                             int32_t length) {
    return store_response<SensorInfo>(client, CMD_GET_SENSOR_INFO, frame, length);
}

} // namespace pelkqelta
