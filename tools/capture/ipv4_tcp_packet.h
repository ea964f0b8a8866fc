// IPv4/TCP packets as a capture holds them: building a synthetic one with valid checksums, and
// taking a captured IPv4 or IPv6 one apart without trusting any of its length fields.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace pelkqelta::capture {

namespace tcp_flag {
inline constexpr uint8_t fin = 0x01;
inline constexpr uint8_t syn = 0x02;
inline constexpr uint8_t rst = 0x04;
inline constexpr uint8_t psh = 0x08;
inline constexpr uint8_t ack = 0x10;
} // namespace tcp_flag

struct TcpHeaderFields {
    uint32_t source_address = 0; // host order
    uint32_t destination_address = 0;
    uint16_t source_port = 0;
    uint16_t destination_port = 0;
    uint32_t sequence = 0;
    uint32_t acknowledgement = 0;
    uint8_t flags = 0;
};

inline constexpr size_t kIpv4TcpHeadersSize = 40; // both headers without options

// Writes the 20-byte IPv4 header (identification `identification`, don't fragment, TTL 64) and
// the 20-byte TCP header (window 65535) of a packet carrying `payload` into `headers`, both
// checksums filled in; the payload itself is only read. `length` must be at most 65495.
void build_ipv4_tcp_headers(uint8_t* headers, const TcpHeaderFields& fields,
                            uint16_t identification, const uint8_t* payload, size_t length);

// Replaces `out` with the whole packet: headers and payload.
void build_ipv4_tcp_packet(std::vector<uint8_t>& out, const TcpHeaderFields& fields,
                           uint16_t identification, const uint8_t* payload, size_t length);

// An address of either family: IPv6, or IPv4 mapped into it (::ffff:a.b.c.d).
using IpAddress = std::array<uint8_t, 16>;
IpAddress mapped_ipv4(uint32_t address); // host order
// "127.0.0.1" for a mapped IPv4 address, "::1" for any other.
std::string address_text(const IpAddress& address);

struct TcpPacketView {
    TcpHeaderFields fields; // addresses only for IPv4; see source and destination
    IpAddress source{}, destination{};
    bool ipv6 = false;
    const uint8_t* payload;
    size_t payload_length; // the captured part of the payload
    size_t sent_length;    // the payload's length on the wire (more when the capture cut it)
};

// Parses an IPv4 or IPv6 packet of `length` captured bytes; nothing when it is not an
// unfragmented IP/TCP packet with consistent header lengths. A length field of 0 (what a capture
// of a packet that the network card segments holds) is taken as "all that was captured".
std::optional<TcpPacketView> parse_ip_tcp_packet(const uint8_t* data, size_t length);

} // namespace pelkqelta::capture
