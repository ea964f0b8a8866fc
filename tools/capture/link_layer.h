// The IP packet (IPv4 or IPv6) inside a captured link-layer frame.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <utility>

namespace pelkqelta::capture {

// Whether frames of `link_type` can be read: Ethernet, Linux cooked (SLL and SLL2) and raw IP.
bool link_type_supported(uint32_t link_type);

// The IP packet (start and captured length) inside a frame, or nothing when the frame carries
// another protocol, is cut short before its IP header, or is of an unsupported link type.
std::optional<std::pair<const uint8_t*, size_t>> ip_packet_of(uint32_t link_type,
                                                              const uint8_t* frame, size_t length);

} // namespace pelkqelta::capture
