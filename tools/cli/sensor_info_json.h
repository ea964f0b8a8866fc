// JSON form of the sensor information: `entries` is an array of sensor entries, each optional
// sub-message (has_fN) is a member that is present or left out, and a `choice` is an object with
// the one member in use.
#ifndef QELTA_CLI_SENSOR_INFO_JSON_H
#define QELTA_CLI_SENSOR_INFO_JSON_H

#include "json_fields.h"
#include "pelkqelta.h"

namespace qelta_cli {

Json message_json(const SensorInfo& info);
Json message_json(const SensorEntry& entry);

void read_message(const Json& value, SensorInfo& out);

} // namespace qelta_cli

#endif
