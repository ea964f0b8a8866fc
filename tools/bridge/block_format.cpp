/*
 * Fills in a sample block's 48-byte header field by field at fixed offsets, and can later
 * overwrite just its dropped-samples count. In the bridge, send() and drain_held() patch that
 * count into finished blocks immediately before handing them over.
 */
#include "block_format.h"

namespace pelkqelta::bridge {

namespace {

// Shifting out one byte at a time gives little-endian output on a host of any byte order, and `out
// + at` needs no alignment. For example, the uint16_t 0x0102 is stored as 02 01.
template <class T>
void put(uint8_t* out, std::size_t at, T value) {
    for (std::size_t i = 0; i < sizeof(T); ++i)
        out[at + i] = static_cast<uint8_t>(static_cast<uint64_t>(value) >> (8 * i));
}

} // namespace

void write_block_header(const BlockHeader& header, uint8_t* out) {
    put<uint8_t>(out, 0, kBlockFormatVersion);
    put<uint8_t>(out, 1, static_cast<uint8_t>(kBlockHeaderBytes));
    put<uint8_t>(out, 2, header.kind);
    put<uint8_t>(out, 3, header.index);
    put<uint32_t>(out, 4, header.samples);
    put<uint32_t>(out, 8, header.timestamp);
    put<uint16_t>(out, 12, header.sequence);
    put<uint16_t>(out, 14, header.packets);
    put<uint64_t>(out, 16, header.connection);
    put<uint64_t>(out, 24, static_cast<uint64_t>(header.host_time_ns));
    put<uint32_t>(out, 32, header.missing_packets);
    // The reserved bytes are written too, so the block never carries whatever the buffer held
    // before.
    put<uint32_t>(out, 36, 0);
    put<uint64_t>(out, kDroppedSamplesOffset, header.dropped_samples);
}

void write_dropped_samples(uint64_t dropped, uint8_t* block) {
    put<uint64_t>(block, kDroppedSamplesOffset, dropped);
}

} // namespace pelkqelta::bridge
