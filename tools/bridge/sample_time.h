// The host time given to the first sample of a packet.
#ifndef QELTA_BRIDGE_SAMPLE_TIME_H
#define QELTA_BRIDGE_SAMPLE_TIME_H

#include <cstddef>
#include <cstdint>
#include <pelkqelta/streams.hpp>

namespace qelta_bridge {

// The host time (nanoseconds since 1970-01-01 UTC) of the first sample of a packet of `stream`
// from hub `hub` with hub timestamp `timestamp`, received at `received_ns`. This is the
// receive time: the packet's samples were taken somewhat earlier, by the network's and the
// hub's delay, which a time fitted over many packets would take out.
inline int64_t first_sample_host_time(std::size_t /*hub*/, pelkqelta::StreamId /*stream*/,
                                      uint32_t /*timestamp*/, int64_t received_ns) {
    return received_ns;
}

} // namespace qelta_bridge

#endif
