// The commands that carry a Protocol Buffers message.
#include "api/export_shell.h"
#include "api/tavro_client.h"

using namespace pelkqelta;

extern "C" {

// The member takes `out` as void*, so this signature is the last place where the compiler checks
// the structure's type.
QELTA_API bool qelta_get_config(TavroClient* handle, Config* out) {
    return guarded_receiving_call(handle, [&] { return handle->get_config(out); });
}

// `config` must not be null: it is dereferenced here, and the shell turns exceptions, not bad
// pointers, into failures.
QELTA_API bool qelta_set_config(TavroClient* handle, const Config* config) {
    return guarded_receiving_call(handle, [&] { return handle->set_config(*config); });
}

QELTA_API bool qelta_get_dsp_parameters(TavroClient* handle, DspParameters* out) {
    return guarded_receiving_call(handle, [&] { return handle->get_dsp_parameters(out); });
}

QELTA_API bool qelta_set_dsp_parameters(TavroClient* handle, const DspParameters* parameters) {
    return guarded_receiving_call(handle, [&] { return handle->set_dsp_parameters(*parameters); });
}

QELTA_API bool qelta_get_filterblock_settings(TavroClient* handle, FilterblockSettings* out) {
    return guarded_receiving_call(handle, [&] { return handle->get_filterblock_settings(out); });
}

QELTA_API bool qelta_set_filterblock_settings(TavroClient* handle,
                                              const FilterblockSettings* settings) {
    return guarded_receiving_call(handle,
                                  [&] { return handle->set_filterblock_settings(*settings); });
}

// Uses the receiving shell although no structure comes back: a sample callback may close the
// handle during the call, and the shell then frees it.
QELTA_API bool qelta_select_channels(TavroClient* handle, const ChannelSelection* selection) {
    return guarded_receiving_call(handle, [&] { return handle->select_channels(*selection); });
}

QELTA_API bool qelta_sensor_control(TavroClient* handle, const SensorControl* control) {
    return guarded_receiving_call(handle, [&] { return handle->sensor_control(*control); });
}

// The static_assert beside kLargestReply stops the build if LossStats outgrows the staged reply
// buffer.
QELTA_API bool qelta_get_loss_stats(TavroClient* handle, LossStats* out) {
    return guarded_receiving_call(handle, [&] { return handle->get_loss_stats(out); });
}

// SensorInfo sets the size of that buffer, so enlarging it enlarges every TavroClient.
QELTA_API bool qelta_get_sensor_info(TavroClient* handle, SensorInfo* out) {
    return guarded_receiving_call(handle, [&] { return handle->get_sensor_info(out); });
}

} // extern "C"
