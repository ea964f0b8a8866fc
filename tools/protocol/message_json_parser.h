// Parsing the JSON text of one message, guided by the message's description.
//
// A general JSON parser must keep every member of every object it is given, and a parser that
// keeps members in written order finds each new name by searching the ones before it: an object
// of n members costs n^2. Knowing the structure while parsing avoids both: a member the
// structure does not have is refused the moment its name is read, so no object grows past the
// members of its structure and parsing costs time in proportion to the text. The whole text is
// bounded too, far above the largest message yet small enough to parse at once.
//
// Numbers are checked while their text is still at hand, so a refusal quotes what was written
// ("1e2 is not a whole number", "-0 is out of range") rather than the number it became.
#ifndef PELKQELTA_PROTOCOL_MESSAGE_JSON_PARSER_H
#define PELKQELTA_PROTOCOL_MESSAGE_JSON_PARSER_H

#include "json_fields.h"
#include "message_table.h"

#include <cstddef>
#include <string_view>

namespace pelkqelta::protocol {

// The most bytes of JSON text one message may take (1 MiB). The longest form of the largest
// message, every text as hex and every entry present, is well under a tenth of it.
inline constexpr std::size_t max_message_json_bytes = std::size_t{1} << 20;

// Why a text longer than max_message_json_bytes is refused, for a refusal that names where the
// text came from: "more than 1048576 bytes (1 MiB), the most JSON text of one message".
std::string too_long_reason();

// Parses `text` as the JSON form of a structure of `type`. Refuses, with the member's path,
// malformed JSON, a member the structure does not have (at the first one), and whole numbers
// and floats whose written value cannot be one; a text over max_message_json_bytes is refused
// before it is read. What remains to check (types, ranges, lengths) is read_structure's.
Json parse_message_json(std::string_view text, const MessageType& type);

} // namespace pelkqelta::protocol

#endif
