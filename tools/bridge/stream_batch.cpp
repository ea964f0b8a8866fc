/*
 * Gathers one stream's packets behind space kept for a block header, which is written only when
 * data() is called. The caller asks continues() first, and sends and clears the block if the
 * packet does not fit, since add() itself checks nothing. What add() notes of the last packet
 * outlives clear(), so the next block can count the packets lost between the two.
 */
#include "stream_batch.h"

#include <cstring>

namespace pelkqelta::bridge {

Packet packet_of(const pelkqelta::SampleBlock& block, uint64_t connection, int64_t host_time_ns) {
    Packet packet;
    packet.sequence = block.sequence();
    packet.timestamp = block.timestamp();
    packet.connection = connection;
    packet.host_time_ns = host_time_ns;
    packet.samples = block.data();
    packet.count = block.count();
    return packet;
}

StreamBatch::StreamBatch(pelkqelta::StreamId stream, std::size_t max_sample_bytes)
    : bytes_per_sample_(static_cast<std::size_t>(stream.bytes_per_sample())),
      max_sample_bytes_(max_sample_bytes) {
    buffer_.reserve(kBlockHeaderBytes + max_sample_bytes_);
    buffer_.resize(kBlockHeaderBytes);
    header_.kind = static_cast<uint8_t>(stream.kind());
    header_.index = static_cast<uint8_t>(stream.index());
}

bool StreamBatch::continues(const Packet& packet) const {
    if (empty()) return true;
    const std::size_t bytes = static_cast<std::size_t>(packet.count) * bytes_per_sample_;
    return packet.connection == last_connection_ &&
           packet.sequence == static_cast<uint16_t>(last_sequence_ + 1) &&
           packet.timestamp == next_timestamp_ && sample_bytes() + bytes <= max_sample_bytes_ &&
           header_.packets < UINT16_MAX;
}

void StreamBatch::add(const Packet& packet) {
    // The first packet fixes the block's start. The gap is counted modulo 65536: last 65534, now 2
    // gives 3 lost packets (65535, 0 and 1).
    if (empty()) {
        header_.timestamp = packet.timestamp;
        header_.sequence = packet.sequence;
        header_.connection = packet.connection;
        header_.host_time_ns = packet.host_time_ns;
        // A new connection starts its sequence numbers afresh: nothing is missing before it.
        header_.missing_packets = have_last_ && packet.connection == last_connection_
                                      ? static_cast<uint16_t>(packet.sequence - last_sequence_ - 1)
                                      : 0;
    }
    const std::size_t bytes = static_cast<std::size_t>(packet.count) * bytes_per_sample_;
    buffer_.insert(buffer_.end(), packet.samples, packet.samples + bytes);
    header_.samples += packet.count;
    ++header_.packets;
    have_last_ = true;
    last_connection_ = packet.connection;
    last_sequence_ = packet.sequence;
    next_timestamp_ = packet.timestamp + packet.count;
}

const uint8_t* StreamBatch::data() {
    write_block_header(header_, buffer_.data());
    return buffer_.data();
}

void StreamBatch::clear() {
    // Shrinking keeps the capacity for the next block; zero packets make empty() true, so the next
    // add() sets the other header fields anew.
    buffer_.resize(kBlockHeaderBytes);
    header_.samples = 0;
    header_.packets = 0;
}

} // namespace pelkqelta::bridge
