// The JSON form of any message structure, read and written by walking its description in
// message_table.h.
//
// A structure maps to an object of its members in structure order: numbers, booleans, texts
// (text_json.h), floats (json_fields.h), fixed arrays; `entries` is an array whose length is the
// count, `choice` an object holding the one member in use (left out for none), an optional
// sub-message a member that is present or left out. Reading is strict and names the member in
// every refusal (json_fields.h).
#ifndef PELKQELTA_PROTOCOL_MESSAGE_JSON_H
#define PELKQELTA_PROTOCOL_MESSAGE_JSON_H

#include "json_fields.h"
#include "message_table.h"

#include <cstring>

namespace pelkqelta::protocol {

// The unsigned number of `width` bytes (1, 2 or 4) at `data`, which need not be aligned.
uint64_t load_unsigned(const unsigned char* data, std::size_t width);
// The largest unsigned number of `width` bytes.
uint64_t width_max(std::size_t width);

// The JSON form of the structure of `type` at `data`.
Json structure_json(const MessageType& type, const void* data);

// Reads `value` into the structure of `type` at `out`, which is zeroed first (padding too, so
// structures compare bytewise).
void read_structure(const MessageType& type, const Json& value, void* out);

// Reads only the members `value` holds over the structure at `out` and keeps every other byte:
// entries merge element by element (entries past the current count are added, starting from
// zero), a sub-message given merges into the one present. Refuses what read_structure refuses.
void merge_structure(const MessageType& type, const Json& value, void* out);

template <class Message>
Json message_json(const Message& message) {
    return structure_json(message_type<Message>(), &message);
}

template <class Message>
void read_message(const Json& value, Message& out) {
    read_structure(message_type<Message>(), value, &out);
}

} // namespace pelkqelta::protocol

#endif
