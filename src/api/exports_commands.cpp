// The request cycle and the commands that carry no message.
#include "api/export_shell.h"
#include "api/tavro_client.h"

using namespace pelkqelta;

extern "C" {

QELTA_API bool qelta_get_device_info(TavroClient* handle, DeviceInfo* out) {
    return guarded_receiving_call(handle, [&] { return handle->get_device_info(out); });
}

QELTA_API bool qelta_jump_to_bootloader(TavroClient* handle) {
    return guarded_receiving_call(handle, [&] { return handle->jump_to_bootloader(); });
}

QELTA_API bool qelta_start_stop_stream(TavroClient* handle, uint8_t start) {
    return guarded_receiving_call(handle, [&] { return handle->start_stop_stream(start); });
}

QELTA_API bool qelta_send_heartbeat(TavroClient* handle) {
    return guarded_printing_call(handle, [&] { return handle->send_heartbeat(); });
}

// True once the schedule finishes, even if nothing arrived; a connection closed by the hub gives
// false with the plain failure text.
QELTA_API bool qelta_poll(TavroClient* handle, int timeout) {
    return guarded_receiving_call(handle, [&] { return handle->poll(timeout); });
}

} // extern "C"
