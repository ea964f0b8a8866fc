// Merging JSON over the settings that can be read back and written again: configuration, DSP
// parameters and filter-block settings (the JSON form itself is message_json.h's).
#ifndef PELKQELTA_PROTOCOL_SETTINGS_JSON_H
#define PELKQELTA_PROTOCOL_SETTINGS_JSON_H

#include "message_json.h"

namespace pelkqelta::protocol {

// For the settings that can be read back (`set --merge`): reads only the members `value` holds
// over `out`, which holds the current settings, and keeps the others exactly as they are.
// Entries merge element by element; entries past the current count are added, starting from
// zero. Refuses the same input as read_message().
void merge_message(const Json& value, Config& out);
void merge_message(const Json& value, DspParameters& out);
void merge_message(const Json& value, FilterblockSettings& out);

} // namespace pelkqelta::protocol

#endif
