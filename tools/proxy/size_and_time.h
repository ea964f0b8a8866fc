// The values of the recording options: sizes in bytes and times in seconds.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace pelkqelta::proxy {

// "4096", "512K", "100M", "2G" (K, M, G: powers of 1024, either case but m, with or without a
// trailing B or iB) as bytes; nothing for any other text or a value beyond 2^63.
std::optional<uint64_t> parse_size(const std::string& text);
// "30", "30s", "15min", "6h" as seconds; nothing for any other text.
std::optional<uint64_t> parse_seconds(const std::string& text);

} // namespace pelkqelta::proxy
