// The packet records of a pcapng or pcap file, taken from the file's bytes with every length
// checked against what is there.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace pelkqelta::capture {

struct CapturedPacket {
    uint32_t link_type;
    uint64_t time_ns; // since the Unix epoch
    const uint8_t* data;
    size_t length;        // captured bytes
    uint32_t snap_length; // the most the capture kept of a packet; 0 when unknown
};

// Calls `take` for every packet of `file` in file order. Throws CaptureError with `name` and the
// byte offset of the damage when the file is neither pcapng nor pcap, or is damaged or cut short.
// With `cut_short`, a file that ends inside a block or packet record is read up to there instead
// and the warning text ("file cut short: ...") is put into it.
void for_each_packet(const std::string& name, const std::vector<uint8_t>& file,
                     const std::function<void(const CapturedPacket&)>& take,
                     std::string* cut_short = nullptr);

} // namespace pelkqelta::capture
