// The binary payload of a samples topic: a fixed header, then the raw samples of consecutive
// packets of one stream.
//
// All numbers are little-endian, like the samples. The header is kBlockHeaderBytes long and says
// so itself (byte 1), so a reader skips members a later version adds at the end:
//
//   offset size  member
//    0     1     format version (kBlockFormatVersion)
//    1     1     header length in bytes (48)
//    2     1     stream kind (0..6)
//    3     1     stream index (0..3)
//    4     4     number of samples
//    8     4     hub timestamp of the first sample (the first packet's RTP timestamp)
//   12     2     RTP sequence number of the first packet
//   14     2     number of packets
//   16     8     connection number (1 for the session's first connection to the hub)
//   24     8     host time of the first sample, nanoseconds since 1970-01-01 UTC
//   32     4     packets missing right before the first one (RTP sequence gap)
//   36     4     reserved, 0
//   40     8     samples the bridge dropped right before this block (outage buffer full)
//   48           the samples: number of samples x bytes per sample (4, 8 or 16)
//
// Within a block the packets follow each other without a gap: sequence numbers and timestamps
// run on, so sample i has hub timestamp (first timestamp + i) and the block never spans two
// connections.
#ifndef QELTA_BRIDGE_BLOCK_FORMAT_H
#define QELTA_BRIDGE_BLOCK_FORMAT_H

#include <cstddef>
#include <cstdint>

namespace pelkqelta::bridge {

inline constexpr uint8_t kBlockFormatVersion = 1;
inline constexpr std::size_t kBlockHeaderBytes = 48;
// Where the dropped-samples count sits, for patching a block just before it is sent.
inline constexpr std::size_t kDroppedSamplesOffset = 40;

struct BlockHeader {
    uint8_t kind = 0;
    uint8_t index = 0;
    uint32_t samples = 0;
    uint32_t timestamp = 0;
    uint16_t sequence = 0;
    uint16_t packets = 0;
    uint64_t connection = 0;
    int64_t host_time_ns = 0;
    uint32_t missing_packets = 0;
    uint64_t dropped_samples = 0;
};

// Writes `header` into the kBlockHeaderBytes at `out`.
void write_block_header(const BlockHeader& header, uint8_t* out);
// Overwrites the dropped-samples member of the block header at `block`.
void write_dropped_samples(uint64_t dropped, uint8_t* block);

} // namespace pelkqelta::bridge

#endif
