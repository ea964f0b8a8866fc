// Reading and writing message members as JSON, with the member's path in every refusal.
//
// Every message maps to a JSON object whose members are named like the structure's members
// (f1, f2, ...). Reading is strict: an unknown member, a value of the wrong type or one that does
// not fit its member's width is refused with an InputError whose text starts with the path of
// the member ("entries[2].f1: ..."). Members that are left out read as zero, as an absent
// field does on the wire.
#ifndef PELKQELTA_PROTOCOL_JSON_FIELDS_H
#define PELKQELTA_PROTOCOL_JSON_FIELDS_H

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

namespace pelkqelta::protocol {

// Objects keep their members in the order they were written, so output reads f1, f2, ... f10.
using Json = nlohmann::ordered_json;

// A refused input: the text names the member (or says the JSON itself is malformed).
class InputError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
    // A refusal of the member at `path` ("" for the whole value): "path: what".
    InputError(const std::string& path, const std::string& what);

    // The member's path and the reason, for callers that report them apart; empty for an error
    // made from one text.
    const std::string& path() const { return path_; }
    const std::string& reason() const { return reason_; }

  private:
    std::string path_;
    std::string reason_;
};

// Parses a whole JSON document; malformed text raises InputError with the parser's position.
// Every member of every object is kept, and each new one is found among those before it, so an
// object of n members costs n^2: for the text of a message use parse_message_json()
// (message_json_parser.h), which costs its length.
Json parse_json_text(std::string_view text);

// A JSON float for a float member: the shortest decimal that reads back as the same float, so
// 0.1f prints as 0.1 rather than 0.10000000149011612. A float JSON cannot write as a number
// (NaN, an infinity) is the object {"bits": "7fc00000"}: its 32 bits as 8 hex digits, so it
// reads back bit for bit.
Json float_value(float value);

// The value of a bool or int32 member, naming `path` in a refusal.
bool bool_of(const Json& value, const std::string& path);
int32_t int32_of(const Json& value, const std::string& path);

// The float of a float member given as a number or in the {"bits": ...} form, naming `path`.
float float_of(const Json& value, const std::string& path);

// Indented text for people: two spaces per level, and arrays of plain values (the fixed arrays)
// on one line, "[1, 2, 3]". Ends without a newline.
std::string json_text(const Json& value);

// The range a refusal of a whole-number member names: "(0..255)", "(-2147483648..2147483647)".
std::string unsigned_range(uint64_t max);
inline constexpr const char* int32_range = "(-2147483648..2147483647)";

// The reason a refusal of a member outside `known` (its names, comma-separated) gives.
std::string unknown_field_reason(const std::string& known);

// One JSON object being read into a structure. The constructor refuses a value that is not an
// object or that has a member outside `members`.
class ObjectReader {
  public:
    ObjectReader(const Json& value, std::string path,
                 std::initializer_list<std::string_view> members);
    // `name_of(i)` is the name of member i of `count`.
    template <class NameOf>
    ObjectReader(const Json& value, std::string path, std::size_t count, NameOf name_of)
        : value_(value), path_(std::move(path)) {
        check_object();
        for (const auto& item : value_.items()) {
            bool known = false;
            for (std::size_t i = 0; i < count && !known; ++i)
                known = item.key() == name_of(i);
            if (known) continue;
            std::string list;
            for (std::size_t i = 0; i < count; ++i)
                list += (i == 0 ? "" : ", ") + std::string(name_of(i));
            throw InputError(path_of(item.key()), unknown_field_reason(list));
        }
    }

    bool has(std::string_view name) const;
    // The member's path for messages and for nested readers: "f3", "entries[1].f3".
    std::string path_of(std::string_view name) const;
    // The member's value; only valid when has(name).
    const Json& at(std::string_view name) const;
    // The path of element `index` of array member `name`: "entries[2]".
    std::string element_path(std::string_view name, std::size_t index) const;

    // A whole number of 0..max, naming `path` in a refusal.
    static uint64_t unsigned_value(const Json& value, const std::string& path, uint64_t max);
    // An array of exactly `size` elements, or of at most `size` unless `exact`.
    static void check_array(const Json& array, const std::string& path, std::size_t size,
                            bool exact);

  private:
    void check_object() const;

    const Json& value_;
    std::string path_;
};

// How a refusal names the type of a value: "a number", "an array", "null", ...
std::string type_name(const Json& value);

// Text of a refusal for `path`; the root of a message has an empty path and is named `input`.
std::string field_message(const std::string& path, const std::string& what);

} // namespace pelkqelta::protocol

#endif
