/*
 * Computes the CRC of a buffer in one update or one per byte; both agree because the register
 * carries all state between updates. An empty buffer gives 0, as 0xF8 >> 3 is 0x1F.
 */
#include "link/crc5.h"

namespace pelkqelta {

static_assert(kCrc5Table[0] == 0x00 && kCrc5Table[1] == 0x70 && kCrc5Table[2] == 0xE0 &&
              kCrc5Table[3] == 0x90 && kCrc5Table[0x80] == 0xA0 && kCrc5Table[0xFF] == 0x28);

uint8_t crc5_of(const uint8_t* bytes, size_t count) noexcept {
    return crc5_finalize(crc5_update(kCrc5Start, bytes, count));
}

uint8_t crc5_of_bytewise(const uint8_t* bytes, size_t count) noexcept {
    uint8_t reg = kCrc5Start;
    for (size_t i = 0; i < count; ++i)
        reg = crc5_update(reg, bytes + i, 1);
    return crc5_finalize(reg);
}

uint8_t reflect_bits(uint8_t value, int width) noexcept {
    uint8_t reflected = 0;
    // Width 5 turns 0x05 (00101) into 0x14 (10100); higher bits are dropped.
    for (int bit = 0; bit < width; ++bit) {
        if ((value >> bit) & 1U)
            reflected = static_cast<uint8_t>(reflected | (1U << (width - 1 - bit)));
    }
    return reflected;
}

} // namespace pelkqelta
