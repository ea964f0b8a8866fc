// Reading and writing message members as JSON, with the member's path in every refusal.
//
// Every message maps to a JSON object whose members are named like the structure's members
// (f1, f2, ...). Reading is strict: an unknown member, a value of the wrong type or one that does
// not fit its member's width is refused with an InputError whose text starts with the path of
// the member ("entries[2].f1: ..."). Members that are left out read as zero, as an absent
// field does on the wire.
#ifndef QELTA_CLI_JSON_FIELDS_H
#define QELTA_CLI_JSON_FIELDS_H

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <limits>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <string_view>

namespace qelta_cli {

// Objects keep their members in the order they were written, so output reads f1, f2, ... f10.
using Json = nlohmann::ordered_json;

// A refused input: the text names the member (or says the JSON itself is malformed).
class InputError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// Parses a whole JSON document; malformed text raises InputError with the parser's position.
Json parse_json_text(std::string_view text);

// A JSON float for a float member: the shortest decimal that reads back as the same float, so
// 0.1f prints as 0.1 rather than 0.10000000149011612.
Json float_value(float value);

// Indented text for people: two spaces per level, and arrays of plain values (the fixed arrays)
// on one line, "[1, 2, 3]". Ends without a newline.
std::string json_text(const Json& value);

// One JSON object being read into a structure. The constructor refuses a value that is not an
// object or that has a member outside `members`.
class ObjectReader {
  public:
    ObjectReader(const Json& value, std::string path,
                 std::initializer_list<std::string_view> members);

    bool has(std::string_view name) const;
    // The member's path for messages and for nested readers: "f3", "entries[1].f3".
    std::string path_of(std::string_view name) const;
    // The member's value; only valid when has(name).
    const Json& at(std::string_view name) const;
    // A nested object member, read with its own list of members.
    ObjectReader object(std::string_view name,
                        std::initializer_list<std::string_view> members) const;

    void read_bool(std::string_view name, bool& out) const;
    void read_float(std::string_view name, float& out) const;
    void read_int32(std::string_view name, int32_t& out) const;
    // A text member in either of its JSON forms (see text_json.h).
    void read_text(std::string_view name, char* out, std::size_t capacity) const;

    template <class T>
    void read_unsigned(std::string_view name, T& out) const {
        if (has(name))
            out = static_cast<T>(
                unsigned_value(at(name), path_of(name), std::numeric_limits<T>::max()));
    }

    // A fixed array: when present it must hold exactly N elements.
    template <class T, std::size_t N>
    void read_fixed_array(std::string_view name, T (&out)[N]) const {
        if (!has(name)) return;
        const Json& array = at(name);
        const std::string path = path_of(name);
        check_array(array, path, N, true);
        for (std::size_t i = 0; i < N; ++i)
            out[i] = static_cast<T>(unsigned_value(array[i], path + "[" + std::to_string(i) + "]",
                                                   std::numeric_limits<T>::max()));
    }

    // The array member `entries` of up to `capacity` objects; returns how many there are (0 when
    // the member is absent) and hands each element's path to the caller through element_path().
    std::size_t entries_size(std::string_view name, std::size_t capacity) const;
    std::string element_path(std::string_view name, std::size_t index) const;

    static uint64_t unsigned_value(const Json& value, const std::string& path, uint64_t max);
    static void check_array(const Json& array, const std::string& path, std::size_t size,
                            bool exact);

  private:
    const Json& value_;
    std::string path_;
};

// How a refusal names the type of a value: "a number", "an array", "null", ...
std::string type_name(const Json& value);

// Text of a refusal for `path`; the root of a message has an empty path and is named `root`.
std::string field_message(const std::string& path, const std::string& what);

} // namespace qelta_cli

#endif
