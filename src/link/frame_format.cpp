/*
 * Fills in a frame's seven header bytes, check value last because it covers the others.
 */
#include "link/frame_format.h"

#include "link/crc5.h"

namespace pelkqelta {

void build_frame_header(uint8_t* header, uint8_t start0, uint8_t start1, uint8_t sequence,
                        uint8_t code, const uint8_t* payload, size_t payload_length) noexcept {
    const size_t total = kHeaderSize + payload_length;
    header[0] = start0;
    header[1] = start1;
    header[2] = sequence;
    header[3] = code;
    // A 300-byte payload makes 307, stored as 0x01, 0x33; totals above 65535 would lose their high
    // bits.
    header[4] = static_cast<uint8_t>(total >> 8);
    header[5] = static_cast<uint8_t>(total);
    // Must be zero before the CRC runs over it.
    header[6] = 0;
    uint8_t reg = crc5_update(kCrc5Start, header, kHeaderSize);
    if (payload_length != 0) reg = crc5_update(reg, payload, payload_length);
    header[6] = crc5_finalize(reg);
}

} // namespace pelkqelta
