// JSON form of the settings messages: configuration, DSP parameters, filter-block settings,
// channel selection, sensor control and loss statistics.
//
// Each structure maps to an object of its members. `entries` is an array (its length is the
// count), `choice` an object holding the one member in use (no `choice` member means none).
// read_message() zeroes the structure first and refuses anything that does not fit it.
#ifndef QELTA_CLI_SETTINGS_JSON_H
#define QELTA_CLI_SETTINGS_JSON_H

#include "json_fields.h"
#include "pelkqelta.h"

namespace qelta_cli {

Json message_json(const Config& config);
Json message_json(const DspParameters& parameters);
Json message_json(const FilterblockSettings& settings);
Json message_json(const ChannelSelection& selection);
Json message_json(const SensorControl& control);
Json message_json(const LossStats& stats);

void read_message(const Json& value, Config& out);
void read_message(const Json& value, DspParameters& out);
void read_message(const Json& value, FilterblockSettings& out);
void read_message(const Json& value, ChannelSelection& out);
void read_message(const Json& value, SensorControl& out);
void read_message(const Json& value, LossStats& out);

} // namespace qelta_cli

#endif
