#include "text_json.h"

#include <cstring>

namespace pelkqelta::protocol {

bool valid_utf8(std::string_view bytes) {
    std::size_t i = 0;
    while (i < bytes.size()) {
        const auto lead = static_cast<unsigned char>(bytes[i]);
        if (lead < 0x80) {
            ++i;
            continue;
        }
        // The continuation count and the allowed range of the first continuation byte, which is
        // narrower after E0, ED, F0 and F4 (to exclude overlong forms, surrogates and values
        // beyond U+10FFFF).
        std::size_t more = 0;
        unsigned char low = 0x80, high = 0xBF;
        if (lead >= 0xC2 && lead <= 0xDF) {
            more = 1;
        } else if (lead >= 0xE0 && lead <= 0xEF) {
            more = 2;
            if (lead == 0xE0) low = 0xA0;
            if (lead == 0xED) high = 0x9F;
        } else if (lead >= 0xF0 && lead <= 0xF4) {
            more = 3;
            if (lead == 0xF0) low = 0x90;
            if (lead == 0xF4) high = 0x8F;
        } else {
            return false;
        }
        if (bytes.size() - i - 1 < more) return false;
        for (std::size_t k = 1; k <= more; ++k) {
            const auto next = static_cast<unsigned char>(bytes[i + k]);
            if (next < (k == 1 ? low : 0x80) || next > (k == 1 ? high : 0xBF)) return false;
        }
        i += more + 1;
    }
    return true;
}

Json text_json(const char* text, std::size_t capacity) {
    const std::string_view bytes(text, strnlen(text, capacity));
    if (valid_utf8(bytes)) return Json(std::string(bytes));
    static const char digits[] = "0123456789abcdef";
    std::string hex;
    hex.reserve(2 * bytes.size());
    for (const char c : bytes) {
        const auto byte = static_cast<unsigned char>(c);
        hex += digits[byte >> 4];
        hex += digits[byte & 15];
    }
    return Json{{"hex", hex}};
}

namespace {

int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

std::string hex_bytes(const Json& object, const std::string& path) {
    const ObjectReader reader(object, path, {"hex"});
    const std::string hex_path = reader.path_of("hex");
    if (!reader.has("hex"))
        throw InputError(path, "a text given as an object needs its hex member");
    const Json& value = reader.at("hex");
    if (!value.is_string())
        throw InputError(hex_path, "must be a string of hex digits, not " + type_name(value));
    const auto& hex = value.get_ref<const std::string&>();
    if (hex.size() % 2 != 0)
        throw InputError(hex_path, "odd number of hex digits (" + std::to_string(hex.size()) + ")");
    std::string bytes;
    for (std::size_t i = 0; i < hex.size(); i += 2) {
        const int high = hex_digit(hex[i]), low = hex_digit(hex[i + 1]);
        if (high < 0 || low < 0)
            throw InputError(hex_path, "\"" + hex.substr(i, 2) + "\" at offset " +
                                           std::to_string(i) + " is not two hex digits");
        bytes += static_cast<char>(high << 4 | low);
    }
    return bytes;
}

} // namespace

std::string text_bytes(const Json& value, const std::string& path, std::size_t max_bytes) {
    std::string bytes;
    if (value.is_string())
        bytes = value.get<std::string>();
    else if (value.is_object())
        bytes = hex_bytes(value, path);
    else
        throw InputError(path, "must be a string or {\"hex\": \"...\"}, not " + type_name(value));
    if (bytes.size() > max_bytes)
        throw InputError(path, "text of " + std::to_string(bytes.size()) +
                                   " bytes is longer than " + std::to_string(max_bytes));
    if (bytes.find('\0') != std::string::npos)
        throw InputError(path, "text contains a NUL character");
    return bytes;
}

} // namespace pelkqelta::protocol
