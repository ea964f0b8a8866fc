#include "size_and_time.h"

#include <string>

namespace pelkqelta::proxy {
namespace {

// A number and what follows it.
bool split_number(const std::string& text, uint64_t& number, std::string& unit) {
    size_t digits = 0;
    while (digits < text.size() && text[digits] >= '0' && text[digits] <= '9')
        ++digits;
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
    if (number > (uint64_t{1} << (63 - shift))) return std::nullopt;
    return number << shift;
}

std::optional<uint64_t> parse_seconds(const std::string& text) {
    uint64_t number = 0;
    std::string unit;
    if (!split_number(text, number, unit)) return std::nullopt;
    if (unit.empty() || unit == "s") return number;
    if (unit == "min") return number * 60;
    if (unit == "h") return number * 3600;
    return std::nullopt;
}

} // namespace pelkqelta::proxy
