// The commands that carry no message: device information, bootloader jump, stream start/stop.
#include "api/tavro_client.h"
#include "link/commands.h"

using namespace pelkqelta;

bool TavroClient::get_device_info(void* out) {
    return run_get<DeviceInfo>(CMD_GET_DEVICE_INFO, out,
                               [&] { return channel.send_get_device_info(); });
}

bool TavroClient::jump_to_bootloader() {
    return run_call(CMD_JUMP_TO_BOOTLOADER, [&] { return channel.send_jump_to_bootloader(); });
}

bool TavroClient::start_stop_stream(uint8_t start) {
    return run_call(CMD_START_STOP_STREAM, [&] { return channel.send_start_stop_stream(start); });
}
