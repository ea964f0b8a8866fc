// The JSON form of a text member (a NUL-terminated char array of a message).
//
// The hub's texts are bytes, not necessarily UTF-8, and JSON strings can only carry UTF-8. A
// text whose bytes are valid UTF-8 is a JSON string; any other is an object holding its bytes as
// lowercase hex, two digits each: {"hex": "ff41"}. Both forms are read back for every text
// member, so the bytes survive get -> edit -> set unchanged.
#ifndef PELKQELTA_PROTOCOL_TEXT_JSON_H
#define PELKQELTA_PROTOCOL_TEXT_JSON_H

#include "json_fields.h"

#include <cstddef>
#include <string>
#include <string_view>

namespace pelkqelta::protocol {

// True when `bytes` are well-formed UTF-8: no overlong forms, no surrogates, nothing past
// U+10FFFF (what a JSON writer accepts).
bool valid_utf8(std::string_view bytes);

// The JSON form of the text in `text`, which ends at its first NUL or after `capacity` bytes.
Json text_json(const char* text, std::size_t capacity);

// The bytes of a text member given in either form; refuses anything else, bad hex digits, and
// texts that hold a NUL or more than `max_bytes` bytes, naming `path`.
std::string text_bytes(const Json& value, const std::string& path, std::size_t max_bytes);

} // namespace pelkqelta::protocol

#endif
