// The block being filled for one stream: consecutive packets of one connection, gathered until
// the block is old or large enough to send (block_format.h gives its layout).
#ifndef QELTA_BRIDGE_STREAM_BATCH_H
#define QELTA_BRIDGE_STREAM_BATCH_H

#include "block_format.h"

#include <cstddef>
#include <cstdint>
#include <pelkqelta/streams.hpp>
#include <vector>

namespace pelkqelta::bridge {

// One received packet, as a sample callable sees it.
struct Packet {
    uint16_t sequence = 0;
    uint32_t timestamp = 0;
    uint64_t connection = 0;
    int64_t host_time_ns = 0; // of the packet's first sample
    const uint8_t* samples = nullptr;
    uint32_t count = 0;
};

Packet packet_of(const pelkqelta::SampleBlock& block, uint64_t connection, int64_t host_time_ns);

class StreamBatch {
  public:
    // A batch of `stream` that holds up to `max_sample_bytes` of samples (one packet more only
    // when a single packet is larger). The buffer is allocated here, once.
    StreamBatch(pelkqelta::StreamId stream, std::size_t max_sample_bytes);

    // Whether `packet` continues the block: same connection, next sequence number, timestamp
    // right after the last sample, and room left. An empty block takes any packet.
    bool continues(const Packet& packet) const;
    // Adds `packet` (the caller has sent the block first when it does not continue it).
    void add(const Packet& packet);
    // Whether the block has reached its size.
    bool full() const { return sample_bytes() >= max_sample_bytes_; }
    bool empty() const { return header_.packets == 0; }
    // Host time of the block's first sample (valid when not empty).
    int64_t first_host_time_ns() const { return header_.host_time_ns; }
    uint32_t samples() const { return header_.samples; }

    // The finished block (header written), valid until clear().
    const uint8_t* data();
    std::size_t size() const { return kBlockHeaderBytes + sample_bytes(); }
    // Empties the block; the sequence of its last packet is kept to count a later gap.
    void clear();

  private:
    std::size_t sample_bytes() const {
        return static_cast<std::size_t>(header_.samples) *
               static_cast<std::size_t>(bytes_per_sample_);
    }

    std::size_t bytes_per_sample_;
    std::size_t max_sample_bytes_;
    std::vector<uint8_t> buffer_;
    BlockHeader header_;
    // The last packet added, for continues() and the gap before the next block.
    bool have_last_ = false;
    uint64_t last_connection_ = 0;
    uint16_t last_sequence_ = 0;
    uint32_t next_timestamp_ = 0;
};

} // namespace pelkqelta::bridge

#endif
