// The device-information record as text.
#ifndef PELKQELTA_PROTOCOL_DEVICE_INFO_TEXT_H
#define PELKQELTA_PROTOCOL_DEVICE_INFO_TEXT_H

#include <cstddef>
#include <cstdint>
#include <string>

namespace pelkqelta::protocol {

// Two lower-case hex digits per byte, in order, without separators.
std::string hex_text(const uint8_t* bytes, std::size_t size);

} // namespace pelkqelta::protocol

#endif
