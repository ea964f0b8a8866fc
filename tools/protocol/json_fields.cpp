#include "json_fields.h"

#include "text_json.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>

namespace pelkqelta::protocol {

std::string field_message(const std::string& path, const std::string& what) {
    return (path.empty() ? std::string("input") : path) + ": " + what;
}

InputError::InputError(const std::string& path, const std::string& what)
    : std::runtime_error(field_message(path, what)), path_(path), reason_(what) {}

Json parse_json_text(std::string_view text) {
    try {
        return Json::parse(text.begin(), text.end());
    } catch (const Json::exception& error) {
        // A syntax error, or a number too large for a double ("number overflow parsing
        // '1e400'"). The library's texts start with "[json.exception.parse_error.101] "; keep
        // what follows.
        std::string what = error.what();
        const auto bracket = what.find("] ");
        if (bracket != std::string::npos) what.erase(0, bracket + 2);
        throw InputError("invalid JSON: " + what);
    }
}

namespace {

constexpr char hex_digits[] = "0123456789abcdef";

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// The {"bits": "7fc00000"} form: the float's 32 bits, most significant digit first.
Json float_bits_json(float value) {
    uint32_t bits = 0;
    std::memcpy(&bits, &value, sizeof bits);
    std::string hex(8, '0');
    for (int i = 7; i >= 0; --i, bits >>= 4)
        hex[static_cast<std::size_t>(i)] = hex_digits[bits & 15];
    return Json{{"bits", hex}};
}

float float_of_bits(const Json& object, const std::string& path) {
    const ObjectReader reader(object, path, {"bits"});
    if (!reader.has("bits"))
        throw InputError(path, "a float given as an object needs its bits member");
    const std::string bits_path = reader.path_of("bits");
    const Json& value = reader.at("bits");
    if (!value.is_string())
        throw InputError(bits_path, "must be a string of 8 hex digits, not " + type_name(value));
    const auto& hex = value.get_ref<const std::string&>();
    if (hex.size() != 8 ||
        !std::all_of(hex.begin(), hex.end(), [](char c) { return hex_value(c) >= 0; }))
        throw InputError(bits_path, "\"" + hex + "\" is not 8 hex digits");
    uint32_t bits = 0;
    for (const char c : hex)
        bits = bits << 4 | static_cast<uint32_t>(hex_value(c));
    float out = 0;
    std::memcpy(&out, &bits, sizeof out);
    return out;
}

} // namespace

Json float_value(float value) {
    if (!std::isfinite(value)) return float_bits_json(value);
    char text[32];
    const auto result = std::to_chars(text, text + sizeof text - 1, value);
    *result.ptr = '\0';
    return Json(std::strtod(text, nullptr));
}

namespace {

void append_json(std::string& text, const Json& value, int depth) {
    const auto indent = [&text](int level) {
        text.append(2 * static_cast<std::size_t>(level), ' ');
    };
    if (value.is_object() && !value.empty()) {
        text += "{\n";
        bool first = true;
        for (const auto& item : value.items()) {
            if (!first) text += ",\n";
            first = false;
            indent(depth + 1);
            text += Json(item.key()).dump() + ": ";
            append_json(text, item.value(), depth + 1);
        }
        text += "\n";
        indent(depth);
        text += "}";
        return;
    }
    const bool plain = std::none_of(value.begin(), value.end(),
                                    [](const Json& element) { return element.is_structured(); });
    if (value.is_array() && !value.empty() && !plain) {
        text += "[\n";
        for (std::size_t i = 0; i < value.size(); ++i) {
            indent(depth + 1);
            append_json(text, value[i], depth + 1);
            text += i + 1 < value.size() ? ",\n" : "\n";
        }
        indent(depth);
        text += "]";
        return;
    }
    if (value.is_array() && !value.empty()) {
        text += "[";
        for (std::size_t i = 0; i < value.size(); ++i)
            text += (i == 0 ? "" : ", ") + value[i].dump();
        text += "]";
        return;
    }
    text += value.dump();
}

} // namespace

std::string type_name(const Json& value) {
    if (value.is_number()) return "a number";
    if (value.is_array() || value.is_object()) return std::string("an ") + value.type_name();
    return value.is_null() ? "null" : std::string("a ") + value.type_name();
}

std::string json_text(const Json& value) {
    std::string text;
    append_json(text, value, 0);
    return text;
}

ObjectReader::ObjectReader(const Json& value, std::string path,
                           std::initializer_list<std::string_view> members)
    : ObjectReader(value, std::move(path), members.size(),
                   [members](std::size_t i) { return members.begin()[i]; }) {}

void ObjectReader::check_object() const {
    if (!value_.is_object())
        throw InputError(path_, "must be a JSON object, not " + type_name(value_));
}

bool ObjectReader::has(std::string_view name) const {
    return value_.contains(std::string(name));
}

std::string ObjectReader::path_of(std::string_view name) const {
    return path_.empty() ? std::string(name) : path_ + "." + std::string(name);
}

const Json& ObjectReader::at(std::string_view name) const {
    return value_.at(std::string(name));
}

std::string unsigned_range(uint64_t max) {
    return "(0.." + std::to_string(max) + ")";
}

std::string unknown_field_reason(const std::string& known) {
    return "unknown field (known: " + (known.empty() ? std::string("none") : known) + ")";
}

uint64_t ObjectReader::unsigned_value(const Json& value, const std::string& path, uint64_t max) {
    const std::string range = unsigned_range(max);
    if (value.is_number_unsigned()) {
        const auto number = value.get<uint64_t>();
        if (number > max)
            throw InputError(path, std::to_string(number) + " is out of range " + range);
        return number;
    }
    if (value.is_number_integer())
        throw InputError(path, std::to_string(value.get<int64_t>()) + " is out of range " + range);
    if (value.is_number_float())
        throw InputError(path, value.dump() + " is not a whole number " + range);
    throw InputError(path, "must be a whole number " + range + ", not " + type_name(value));
}

void ObjectReader::check_array(const Json& array, const std::string& path, std::size_t size,
                               bool exact) {
    if (!array.is_array()) throw InputError(path, "must be an array, not " + type_name(array));
    if (exact && array.size() != size)
        throw InputError(path, "must have exactly " + std::to_string(size) + " elements, not " +
                                   std::to_string(array.size()));
    if (!exact && array.size() > size)
        throw InputError(path, std::to_string(array.size()) + " elements are more than the " +
                                   std::to_string(size) + " it can hold");
}

float float_of(const Json& value, const std::string& path) {
    if (value.is_object()) return float_of_bits(value, path);
    if (!value.is_number()) throw InputError(path, "must be a number, not " + type_name(value));
    const double number = value.get<double>();
    if (std::fabs(number) > static_cast<double>(std::numeric_limits<float>::max()))
        throw InputError(path, value.dump() + " is out of range of a float");
    return static_cast<float>(number);
}

bool bool_of(const Json& value, const std::string& path) {
    if (!value.is_boolean())
        throw InputError(path, "must be true or false, not " + type_name(value));
    return value.get<bool>();
}

int32_t int32_of(const Json& value, const std::string& path) {
    const std::string range = int32_range;
    if (!value.is_number_integer())
        throw InputError(path, value.is_number() ? value.dump() + " is not a whole number " + range
                                                 : "must be a whole number " + range + ", not " +
                                                       type_name(value));
    if (value.is_number_unsigned()
            ? value.get<uint64_t>() > INT32_MAX
            : value.get<int64_t>() < INT32_MIN || value.get<int64_t>() > INT32_MAX)
        throw InputError(path, value.dump() + " is out of range " + range);
    return static_cast<int32_t>(value.get<int64_t>());
}

std::string ObjectReader::element_path(std::string_view name, std::size_t index) const {
    return path_of(name) + "[" + std::to_string(index) + "]";
}

} // namespace pelkqelta::protocol
