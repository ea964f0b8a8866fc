// The device-information record as text.
#ifndef QELTA_CLI_DEVICE_INFO_TEXT_H
#define QELTA_CLI_DEVICE_INFO_TEXT_H

#include <cstddef>
#include <cstdint>
#include <string>

namespace qelta_cli {

// Two lower-case hex digits per byte, in order, without separators.
std::string hex_text(const uint8_t* bytes, std::size_t size);

} // namespace qelta_cli

#endif
