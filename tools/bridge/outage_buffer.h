// Sample blocks kept while the broker cannot take them, oldest first, up to a span of host
// time; older ones are dropped and their samples counted against their stream.
#ifndef QELTA_BRIDGE_OUTAGE_BUFFER_H
#define QELTA_BRIDGE_OUTAGE_BUFFER_H

#include <cstddef>
#include <cstdint>
#include <deque>
#include <vector>

namespace pelkqelta::bridge {

struct HeldBlock {
    std::size_t stream = 0; // the bridge's number for the hub's stream (hub * 28 + slot)
    std::vector<uint8_t> bytes;
    int64_t host_time_ns = 0;
    uint64_t samples = 0;
};

class OutageBuffer {
  public:
    // Keeps blocks whose first samples lie within `span_ns` of the newest one's; 0 keeps none.
    // `streams` is the number of stream numbers there are.
    OutageBuffer(int64_t span_ns, std::size_t streams);

    // Keeps a copy of the block of `stream`, then drops what falls out of the span.
    void hold(std::size_t stream, const uint8_t* data, std::size_t size, int64_t host_time_ns,
              uint64_t samples);
    bool empty() const { return blocks_.empty(); }
    std::size_t size() const { return blocks_.size(); }
    HeldBlock& front() { return blocks_.front(); }
    void pop_front() { blocks_.pop_front(); }

    // Samples of `stream` dropped since the last call for it: they are missing right before
    // the stream's next block sent (the caller writes the count into that block).
    uint64_t take_dropped(std::size_t stream);
    // Samples dropped over the whole run, of every stream.
    uint64_t dropped_total() const { return dropped_total_; }
    // Samples of `stream` dropped over the whole run.
    uint64_t dropped_total(std::size_t stream) const { return dropped_ever_[stream]; }

  private:
    int64_t span_ns_;
    std::deque<HeldBlock> blocks_;
    std::vector<uint64_t> dropped_;
    std::vector<uint64_t> dropped_ever_;
    uint64_t dropped_total_ = 0;
};

} // namespace pelkqelta::bridge

#endif
