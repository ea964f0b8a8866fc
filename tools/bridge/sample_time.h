// The host time given to the first sample of a packet.
#ifndef QELTA_BRIDGE_SAMPLE_TIME_H
#define QELTA_BRIDGE_SAMPLE_TIME_H

#include <cstddef>
#include <cstdint>
#include <pelkqelta/streams.hpp>

namespace pelkqelta::bridge {

// The host time (nanoseconds since 1970-01-01 UTC) of the first sample of `block`, received
// at `received_ns`: the time fitted from the hub's sample clock when the block carries one (a
// Session's blocks do), so that a backlog a frozen hub sends at once keeps the times its
// samples were taken at; otherwise the receive time.
inline int64_t first_sample_host_time(const pelkqelta::SampleBlock& block, int64_t received_ns) {
    return block.timed() ? block.system_time_ns(0) : received_ns;
}

} // namespace pelkqelta::bridge

#endif
