// A float member given by its bit pattern, so the bytes on the wire are known exactly.
#pragma once

#include <bit>
#include <cstdint>

namespace pelkqelta::test {

inline float float_bits(uint32_t bits) {
    return std::bit_cast<float>(bits);
}

} // namespace pelkqelta::test
