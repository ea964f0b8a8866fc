#include "settings_json.h"

namespace pelkqelta::protocol {

void merge_message(const Json& value, Config& out) {
    merge_structure(message_type<Config>(), value, &out);
}

void merge_message(const Json& value, DspParameters& out) {
    merge_structure(message_type<DspParameters>(), value, &out);
}

void merge_message(const Json& value, FilterblockSettings& out) {
    merge_structure(message_type<FilterblockSettings>(), value, &out);
}

} // namespace pelkqelta::protocol
