// CRC-5/USB (polynomial 0x05, reflected, initial value and final XOR 0x1F), table-driven. The
// routines carry the CRC in an 8-bit working register that holds the five CRC bits in its upper
// bits (the CRC shifted left by 3), so one table lookup, shift, XOR and mask handle each byte.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace pelkqelta {

inline constexpr uint8_t kCrc5Start = 0xF8;

constexpr std::array<uint8_t, 256> make_crc5_table() {
    std::array<uint8_t, 256> table{};
    for (unsigned i = 0; i < 256; ++i) {
        unsigned r = i;
        for (int bit = 0; bit < 8; ++bit)
            r = (r & 1U) != 0 ? (r >> 1) ^ 0x14U : r >> 1;
        table[i] = static_cast<uint8_t>(r << 3);
    }
    return table;
}

inline constexpr std::array<uint8_t, 256> kCrc5Table = make_crc5_table();

inline uint8_t crc5_update(uint8_t reg, const uint8_t* bytes, size_t count) noexcept {
    reg &= 0xF8;
    for (size_t i = 0; i < count; ++i)
        reg = kCrc5Table[(reg >> 3) ^ bytes[i]] & 0xF8;
    return reg;
}

constexpr uint8_t crc5_finalize(uint8_t reg) noexcept {
    return static_cast<uint8_t>((reg >> 3) ^ 0x1F);
}

// One-call forms over one buffer: the whole buffer at once, and byte by byte.
uint8_t crc5_of(const uint8_t* bytes, size_t count) noexcept;
uint8_t crc5_of_bytewise(const uint8_t* bytes, size_t count) noexcept;

// Reverses the order of the lowest `width` bits (1 to 8) of `value`.
uint8_t reflect_bits(uint8_t value, int width) noexcept;

} // namespace pelkqelta
