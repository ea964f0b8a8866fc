// JSON form of the sensor information (message_json.h says how): `entries` is an array of
// sensor entries, each optional sub-message (has_fN) is a member that is present or left out,
// and a `choice` is an object with the one member in use.
#ifndef QELTA_CLI_SENSOR_INFO_JSON_H
#define QELTA_CLI_SENSOR_INFO_JSON_H

#include "message_json.h"

#endif
