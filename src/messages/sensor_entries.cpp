// Sensor entries that the hub sends unasked, one per frame.
#include "messages/decode_payload.h"
#include "messages/message_handlers.h"

#include <bit>

namespace pelkqelta {

bool on_sensor_entry_notification(FrameChannel&, TavroClient& client, const uint8_t* frame,
                                  int32_t length) {
    pelkwire_SensorEntry decoded;
    if (!decode_payload<SensorEntry>(frame, length, decoded)) return false;
    // The layouts are the same (wire_types.h), so the hook sees the public structure.
    return on_sensor_entry(client, std::bit_cast<SensorEntry>(decoded));
}

bool on_sensor_entry(TavroClient&, const SensorEntry&) {
    return true;
}

} // namespace pelkqelta
