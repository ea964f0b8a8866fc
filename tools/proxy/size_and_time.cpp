/*
 * Turns the text of an option into bytes or seconds. Both parsers split it into leading digits and
 * a unit, accept only units they know, and return nothing rather than a wrapped value.
 */
#include "size_and_time.h"

#include <cstdint>
#include <string>

namespace pelkqelta::proxy {
namespace {

// A number and what follows it.
bool split_number(const std::string& text, uint64_t& number, std::string& unit) {
    size_t digits = 0;
    while (digits < text.size() && text[digits] >= '0' && text[digits] <= '9')
        ++digits;
    // Eighteen digits, leading zeros included, stay below 2^64, so std::stoull cannot throw here.
    // A sign or a leading space counts as no digits.
    if (digits == 0 || digits > 18) return false;
    number = std::stoull(text.substr(0, digits));
    unit = text.substr(digits);
    return true;
}

} // namespace

std::optional<uint64_t> parse_size(const std::string& text) {
    uint64_t number = 0;
    std::string unit;
    if (!split_number(text, number, unit)) return std::nullopt;
    int shift = 0;
    if (!unit.empty()) {
        const char prefix = unit[0];
        const std::string rest = unit.substr(1);
        if (prefix == 'k' || prefix == 'K')
            shift = 10;
        else if (prefix == 'M')
            shift = 20;
        else if (prefix == 'g' || prefix == 'G')
            shift = 30;
        else if (unit != "B")
            return std::nullopt;
        if (shift != 0 && !rest.empty() && rest != "B" && rest != "iB") return std::nullopt;
    }
    // Tested before the shift, which would silently drop high bits: for K the shift is 10, so 2^53
    // still passes and gives exactly 2^63, while 2^53 + 1 is turned down.
    if (number > (uint64_t{1} << (63 - shift))) return std::nullopt;
    return number << shift;
}

std::optional<uint64_t> parse_seconds(const std::string& text) {
    uint64_t number = 0;
    std::string unit;
    if (!split_number(text, number, unit)) return std::nullopt;
    uint64_t factor = 0;
    if (unit.empty() || unit == "s")
        factor = 1;
    else if (unit == "min")
        factor = 60;
    else if (unit == "h")
        factor = 3600;
    else
        return std::nullopt;
    // A product that does not fit would wrap into a short time.
    if (number > UINT64_MAX / factor) return std::nullopt;
    return number * factor;
}

} // namespace pelkqelta::proxy
