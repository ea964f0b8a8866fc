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

// For the settings that can be read back (`set --merge`): reads only the members `value` holds
// over `out`, which holds the current settings, and keeps the others exactly as they are.
// Entries merge element by element; entries past the current count are added, starting from
// zero. Refuses the same input as read_message().
void merge_message(const Json& value, Config& out);
void merge_message(const Json& value, DspParameters& out);
void merge_message(const Json& value, FilterblockSettings& out);

} // namespace qelta_cli

#endif
