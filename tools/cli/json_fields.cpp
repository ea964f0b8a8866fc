/*
 * Turns parsed JSON into checked C++ values, and values back into JSON text. An ObjectReader
 * refuses a non-object or an unlisted member as soon as it is made; its read functions then look
 * up one member by name, check type and range, and only then store it. An absent member leaves the
 * target untouched, so the caller sets the defaults beforehand. Nested readers and array elements
 * extend the path that field_message puts in front of a refusal.
 */
#include "json_fields.h"

#include "text_json.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>

namespace qelta_cli {

// An empty path prints as "input", so an array at the top level gives "input: must be a JSON
// object, not an array".
std::string field_message(const std::string& path, const std::string& what) {
    return (path.empty() ? std::string("input") : path) + ": " + what;
}

Json parse_json_text(std::string_view text) {
    try {
        return Json::parse(text.begin(), text.end());
    } catch (const Json::parse_error& error) {
        // The library's texts start with "[json.exception.parse_error.101] "; keep what follows.
        std::string what = error.what();
        const auto bracket = what.find("] ");
        if (bracket != std::string::npos) what.erase(0, bracket + 2);
        throw InputError("invalid JSON: " + what);
    }
}

Json float_value(float value) {
    // JSON has no form for NaN or infinity. The null written instead is refused by read_float if
    // it is read back.
    if (!std::isfinite(value)) return Json(nullptr);
    char text[32];
    // Going through decimal text drops the digits that widening the float directly would expose.
    // to_chars writes no terminator, so one byte of the buffer is held back for the zero that
    // strtod needs.
    const auto result = std::to_chars(text, text + sizeof text - 1, value);
    *result.ptr = '\0';
    return Json(std::strtod(text, nullptr));
}

namespace {

// Appends `value` at the current end of `text`, so the caller has already written the indent or
// key before it. `depth` is the level of the value's closing bracket; its members sit one level
// deeper.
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
            // Dumping the key as a JSON string adds the quotes and escapes whatever needs it.
            text += Json(item.key()).dump() + ": ";
            append_json(text, item.value(), depth + 1);
        }
        text += "\n";
        indent(depth);
        text += "}";
        return;
    }
    // One nested element is enough to break the whole array over lines: [1, 2] stays on one line,
    // while [[1, 2], [3]] gets a line for each inner array.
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
    // Scalars end up here, and so do empty containers, which print as {} or [].
    text += value.dump();
}

std::string known_list(std::initializer_list<std::string_view> members) {
    std::string list;
    for (const auto member : members) {
        if (!list.empty()) list += ", ";
        list += member;
    }
    return list.empty() ? "none" : list;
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

// Keeps a reference to `value`, not a copy, so the JSON must outlive the reader and every reader
// nested in it. `members` is used only during construction.
ObjectReader::ObjectReader(const Json& value, std::string path,
                           std::initializer_list<std::string_view> members)
    : value_(value), path_(std::move(path)) {
    if (!value_.is_object())
        throw InputError(field_message(path_, "must be a JSON object, not " + type_name(value_)));
    for (const auto& item : value_.items()) {
        bool known = false;
        for (const auto member : members)
            known = known || item.key() == member;
        if (!known)
            throw InputError(field_message(path_of(item.key()),
                                           "unknown field (known: " + known_list(members) + ")"));
    }
}

bool ObjectReader::has(std::string_view name) const {
    return value_.contains(std::string(name));
}

std::string ObjectReader::path_of(std::string_view name) const {
    return path_.empty() ? std::string(name) : path_ + "." + std::string(name);
}

// For an absent name the library throws its own out_of_range, not an InputError, so callers test
// has() first.
const Json& ObjectReader::at(std::string_view name) const {
    return value_.at(std::string(name));
}

ObjectReader ObjectReader::object(std::string_view name,
                                  std::initializer_list<std::string_view> members) const {
    return ObjectReader(at(name), path_of(name), members);
}

uint64_t ObjectReader::unsigned_value(const Json& value, const std::string& path, uint64_t max) {
    const std::string range = "(0.." + std::to_string(max) + ")";
    // Must come before the is_number_integer test, which is true for unsigned values too. Parsed
    // text stores whole numbers from 0 up as unsigned, so there only negative ones reach the next
    // branch.
    if (value.is_number_unsigned()) {
        const auto number = value.get<uint64_t>();
        if (number > max)
            throw InputError(
                field_message(path, std::to_string(number) + " is out of range " + range));
        return number;
    }
    if (value.is_number_integer())
        throw InputError(field_message(path, std::to_string(value.get<int64_t>()) +
                                                 " is out of range " + range));
    // Decided by the stored type, not the value: 1.0 is refused, and so is an integer too large
    // for 64 bits, which the parser stores as a float.
    if (value.is_number_float())
        throw InputError(field_message(path, value.dump() + " is not a whole number " + range));
    throw InputError(
        field_message(path, "must be a whole number " + range + ", not " + type_name(value)));
}

// `size` is the required count when `exact` is set, otherwise the maximum; a shorter or empty
// array then passes.
void ObjectReader::check_array(const Json& array, const std::string& path, std::size_t size,
                               bool exact) {
    if (!array.is_array())
        throw InputError(field_message(path, "must be an array, not " + type_name(array)));
    if (exact && array.size() != size)
        throw InputError(field_message(path, "must have exactly " + std::to_string(size) +
                                                 " elements, not " + std::to_string(array.size())));
    if (!exact && array.size() > size)
        throw InputError(field_message(path, std::to_string(array.size()) +
                                                 " elements are more than the " +
                                                 std::to_string(size) + " it can hold"));
}

void ObjectReader::read_bool(std::string_view name, bool& out) const {
    if (!has(name)) return;
    const Json& value = at(name);
    if (!value.is_boolean())
        throw InputError(
            field_message(path_of(name), "must be true or false, not " + type_name(value)));
    out = value.get<bool>();
}

void ObjectReader::read_float(std::string_view name, float& out) const {
    if (!has(name)) return;
    const Json& value = at(name);
    if (!value.is_number())
        throw InputError(field_message(path_of(name), "must be a number, not " + type_name(value)));
    const double number = value.get<double>();
    // Checked before the cast, because converting a double beyond float's range is undefined: 1e39
    // is refused here.
    if (std::fabs(number) > static_cast<double>(std::numeric_limits<float>::max()))
        throw InputError(
            field_message(path_of(name), value.dump() + " is out of range of a float"));
    out = static_cast<float>(number);
}

void ObjectReader::read_int32(std::string_view name, int32_t& out) const {
    if (!has(name)) return;
    const Json& value = at(name);
    const std::string range = "(-2147483648..2147483647)";
    if (!value.is_number_integer())
        throw InputError(field_message(
            path_of(name), value.is_number()
                               ? value.dump() + " is not a whole number " + range
                               : "must be a whole number " + range + ", not " + type_name(value)));
    // Unsigned values are compared as uint64_t, since 18446744073709551615 read as int64_t would
    // become -1 and pass.
    if (value.is_number_unsigned()
            ? value.get<uint64_t>() > INT32_MAX
            : value.get<int64_t>() < INT32_MIN || value.get<int64_t>() > INT32_MAX)
        throw InputError(field_message(path_of(name), value.dump() + " is out of range " + range));
    out = static_cast<int32_t>(value.get<int64_t>());
}

void ObjectReader::read_text(std::string_view name, char* out, std::size_t capacity) const {
    if (!has(name)) return;
    // `capacity` must be at least 1, or the subtraction wraps round. The copy below has no bound
    // of its own and relies on this limit, which leaves room for a closing zero.
    const std::string text = text_bytes(at(name), path_of(name), capacity - 1);
    std::memset(out, 0, capacity);
    std::memcpy(out, text.data(), text.size());
}

// Checks only the array and its count. The elements are checked when the caller reads each one
// under its element_path.
std::size_t ObjectReader::entries_size(std::string_view name, std::size_t capacity) const {
    if (!has(name)) return 0;
    check_array(at(name), path_of(name), capacity, false);
    return at(name).size();
}

// For index 2 of "entries" at the root this gives "entries[2]"; a reader made with that path then
// names its member "entries[2].f1".
std::string ObjectReader::element_path(std::string_view name, std::size_t index) const {
    return path_of(name) + "[" + std::to_string(index) + "]";
}

} // namespace qelta_cli
