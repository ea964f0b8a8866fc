// Capture files built byte by byte for the reader's tests: IPv4/TCP packets of a small session,
// wrapped in any supported link layer and written as pcap or pcapng in either byte order.
#pragma once

#include "capture_file.h"
#include "ipv4_tcp_packet.h"

#include <cstdint>
#include <string>
#include <vector>

namespace pelkqelta::test::capture {

using Bytes = std::vector<uint8_t>;
using pelkqelta::capture::Direction;

struct Packet {
    uint64_t time_ns;
    Bytes ip; // the IPv4 packet
};

inline constexpr uint32_t kClient = 0x7F780001; // 127.120.0.1
inline constexpr uint32_t kHub = 0x7F790001;    // 127.121.0.1
inline constexpr uint16_t kClientPort = 40000;

// Builds the packets of one connection segment by segment, tracking both sequence numbers.
class SessionBuilder {
  public:
    explicit SessionBuilder(uint32_t client_isn = 1000, uint32_t hub_isn = 5000,
                            uint16_t client_port = kClientPort);
    void handshake(uint64_t time_ns);
    // A data segment at the current position of `direction`, which then moves on.
    void data(Direction direction, const Bytes& bytes, uint64_t time_ns);
    // A data segment at `offset` bytes into the stream, leaving the position alone.
    void data_at(Direction direction, uint32_t offset, const Bytes& bytes, uint64_t time_ns);
    void fin(uint64_t time_ns);
    std::vector<Packet> packets;

  private:
    void add(Direction direction, uint32_t sequence, uint8_t flags, const Bytes& bytes,
             uint64_t time_ns);
    uint32_t client_next, hub_next;
    uint32_t client_first, hub_first;
    uint16_t port;
};

enum class Link : uint32_t {
    ethernet = 1,
    raw = 101,
    sll = 113,
    ipv4 = 228,
    ipv6 = 229,
    sll2 = 276
};

// The IP packet in a frame of `link`, with the type of its IP version.
Bytes wrap(Link link, const Bytes& ip);
// The TCP segment of an IPv4 packet carried over IPv6 instead, from fd00::N to fd00::M for the
// IPv4 addresses' last bytes N and M, behind a hop-by-hop options header.
Bytes as_ipv6(const Bytes& ipv4);
// `nanoseconds` picks the pcap magic for nanosecond timestamps.
Bytes pcap_file(const std::vector<Packet>& packets, Link link, bool big_endian, bool nanoseconds);
// `resolution` is the interface's if_tsresol byte (6 = microseconds, 9 = nanoseconds).
Bytes pcapng_file(const std::vector<Packet>& packets, Link link, bool big_endian,
                  uint8_t resolution);

void write_file(const std::string& path, const Bytes& bytes);
Bytes read_file(const std::string& path);
// A path in the test's temporary directory, unique to the running test.
std::string temporary_path(const std::string& suffix);

// Each direction's bytes concatenated.
Bytes stream_bytes(const pelkqelta::capture::Connection& connection, Direction direction);

} // namespace pelkqelta::test::capture
