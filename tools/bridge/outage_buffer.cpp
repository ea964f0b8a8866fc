#include "outage_buffer.h"

#include "block_format.h"

namespace pelkqelta::bridge {

namespace {

uint64_t dropped_in(const std::vector<uint8_t>& block) {
    uint64_t value = 0;
    for (std::size_t i = 0; i < 8; ++i)
        value |= static_cast<uint64_t>(block[kDroppedSamplesOffset + i]) << (8 * i);
    return value;
}

} // namespace

OutageBuffer::OutageBuffer(int64_t span_ns, std::size_t streams)
    : span_ns_(span_ns), dropped_(streams, 0), dropped_ever_(streams, 0) {}

void OutageBuffer::hold(std::size_t stream, const uint8_t* data, std::size_t size,
                        int64_t host_time_ns, uint64_t samples) {
    blocks_.push_back(
        HeldBlock{stream, std::vector<uint8_t>(data, data + size), host_time_ns, samples});
    while (!blocks_.empty() &&
           (span_ns_ == 0 || host_time_ns - blocks_.front().host_time_ns > span_ns_)) {
        HeldBlock& oldest = blocks_.front();
        // A dropped block also takes with it the count of what was dropped before it. The
        // count belongs to the stream's next block: the next one held, else the next one made.
        const uint64_t lost = oldest.samples + dropped_in(oldest.bytes);
        const std::size_t of = oldest.stream;
        dropped_ever_[of] += oldest.samples;
        dropped_total_ += oldest.samples;
        blocks_.pop_front();
        auto next = blocks_.begin();
        while (next != blocks_.end() && next->stream != of)
            ++next;
        if (next != blocks_.end()) {
            write_dropped_samples(dropped_in(next->bytes) + lost, next->bytes.data());
        } else {
            dropped_[of] += lost;
        }
    }
}

uint64_t OutageBuffer::take_dropped(std::size_t stream) {
    const uint64_t dropped = dropped_[stream];
    dropped_[stream] = 0;
    return dropped;
}

} // namespace pelkqelta::bridge
