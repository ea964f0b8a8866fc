// Reassembles the TCP connections to port 3000 from captured segments: each direction's bytes in
// sequence order, retransmissions and overlaps dropped, segments that arrive early held back
// until the bytes before them are there.
#pragma once

#include "capture_file.h"
#include "ipv4_tcp_packet.h"

#include <map>
#include <string>
#include <tuple>
#include <vector>

namespace pelkqelta::capture {

class TcpReassembly {
  public:
    // Takes one captured segment; segments of other ports are ignored.
    void add(const TcpPacketView& packet, uint64_t time_ns);
    // The connections in the order they began. Throws CaptureError naming `name` when a stream
    // has a gap (bytes that the capture never saw, followed by bytes it did).
    std::vector<Connection> finish(const std::string& name);

  private:
    struct Held {
        uint64_t time_ns;
        std::vector<uint8_t> bytes;
    };
    struct StreamState {
        bool started = false;
        uint32_t first_sequence = 0; // sequence number of stream byte 0
        uint64_t next = 0;           // stream offset of the next byte expected
        std::map<uint64_t, Held> held;
    };
    struct Tracked {
        Connection connection;
        StreamState streams[2]; // by Direction
        bool syn_seen = false;
        uint32_t syn_sequence = 0;
    };
    using Key = std::tuple<IpAddress, uint16_t, IpAddress>; // client address, port, hub address

    void take(Tracked& tracked, Direction direction, uint64_t offset, const uint8_t* bytes,
              size_t length, uint64_t time_ns);

    std::vector<Tracked> tracked;
    std::map<Key, size_t> current; // the latest connection of each key
};

} // namespace pelkqelta::capture
