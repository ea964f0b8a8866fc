#include "ipv4_tcp_packet.h"

#include <arpa/inet.h>
#include <bit>
#include <cstring>

namespace pelkqelta::capture {
namespace {

inline constexpr uint8_t kProtocolTcp = 6;

void put16(uint8_t* at, uint32_t value) {
    at[0] = static_cast<uint8_t>(value >> 8);
    at[1] = static_cast<uint8_t>(value);
}

void put32(uint8_t* at, uint32_t value) {
    put16(at, value >> 16);
    put16(at + 2, value);
}

uint16_t get16(const uint8_t* at) {
    return static_cast<uint16_t>(at[0] << 8 | at[1]);
}

uint32_t get32(const uint8_t* at) {
    return static_cast<uint32_t>(get16(at)) << 16 | get16(at + 2);
}

// The one's-complement sum of 16-bit big-endian words, not yet folded.
uint32_t add_words(uint32_t sum, const uint8_t* bytes, size_t length) {
    for (size_t i = 0; i + 1 < length; i += 2)
        sum += get16(bytes + i);
    if (length % 2 != 0) sum += static_cast<uint32_t>(bytes[length - 1]) << 8;
    return sum;
}

uint16_t fold(uint64_t sum) {
    while (sum > 0xFFFF)
        sum = (sum & 0xFFFF) + (sum >> 16);
    return static_cast<uint16_t>(~sum);
}

// The same sum over a payload, eight bytes at a time. The one's-complement sum does not depend
// on byte order except for a final swap, so it adds native words and swaps once at the end.
uint32_t add_payload(uint32_t sum, const uint8_t* bytes, size_t length) {
    uint64_t native = 0;
    size_t i = 0;
    for (; i + 8 <= length; i += 8) {
        uint64_t word;
        std::memcpy(&word, bytes + i, 8);
        native += (word & 0xFFFFFFFFU) + (word >> 32);
    }
    for (; i + 2 <= length; i += 2) {
        uint16_t word;
        std::memcpy(&word, bytes + i, 2);
        native += word;
    }
    if (i < length) {
        const uint8_t last[2] = {bytes[i], 0}; // the odd byte is the high half of its word
        uint16_t word;
        std::memcpy(&word, last, 2);
        native += word;
    }
    while (native > 0xFFFF)
        native = (native & 0xFFFF) + (native >> 16);
    auto folded = static_cast<uint16_t>(native);
    if constexpr (std::endian::native == std::endian::little)
        folded = static_cast<uint16_t>(folded << 8 | folded >> 8);
    return sum + folded;
}

} // namespace

void build_ipv4_tcp_headers(uint8_t* headers, const TcpHeaderFields& fields,
                            uint16_t identification, const uint8_t* payload, size_t length) {
    const size_t total = kIpv4TcpHeadersSize + length;
    uint8_t* ip = headers;
    ip[0] = 0x45; // version 4, 5 words of header
    ip[1] = 0;
    put16(ip + 2, static_cast<uint32_t>(total));
    put16(ip + 4, identification);
    put16(ip + 6, 0x4000); // don't fragment
    ip[8] = 64;
    ip[9] = kProtocolTcp;
    put16(ip + 10, 0);
    put32(ip + 12, fields.source_address);
    put32(ip + 16, fields.destination_address);
    put16(ip + 10, fold(add_words(0, ip, 20)));

    uint8_t* tcp = ip + 20;
    put16(tcp, fields.source_port);
    put16(tcp + 2, fields.destination_port);
    put32(tcp + 4, fields.sequence);
    put32(tcp + 8, fields.acknowledgement);
    tcp[12] = 5 << 4; // 5 words of header
    tcp[13] = fields.flags;
    put16(tcp + 14, 0xFFFF);
    put16(tcp + 16, 0);
    put16(tcp + 18, 0);

    // The TCP checksum covers a pseudo-header of both addresses, the protocol and the length.
    uint32_t sum = add_words(0, ip + 12, 8);
    sum += kProtocolTcp;
    sum += static_cast<uint32_t>(20 + length);
    sum = add_words(sum, tcp, 20);
    put16(tcp + 16, fold(add_payload(sum, payload, length)));
}

void build_ipv4_tcp_packet(std::vector<uint8_t>& out, const TcpHeaderFields& fields,
                           uint16_t identification, const uint8_t* payload, size_t length) {
    out.resize(kIpv4TcpHeadersSize + length);
    build_ipv4_tcp_headers(out.data(), fields, identification, payload, length);
    if (length != 0) std::memcpy(out.data() + kIpv4TcpHeadersSize, payload, length);
}

IpAddress mapped_ipv4(uint32_t address) {
    IpAddress mapped{};
    mapped[10] = mapped[11] = 0xFF;
    put32(mapped.data() + 12, address);
    return mapped;
}

std::string address_text(const IpAddress& address) {
    static constexpr uint8_t kMappedPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
    char text[INET6_ADDRSTRLEN] = "?";
    if (std::memcmp(address.data(), kMappedPrefix, sizeof kMappedPrefix) == 0) {
        ::inet_ntop(AF_INET, address.data() + 12, text, sizeof text);
    } else {
        ::inet_ntop(AF_INET6, address.data(), text, sizeof text);
    }
    return text;
}

namespace {

// The TCP segment that follows an IP header: `tcp` points at it, `captured` bytes of it are in
// the capture, `sent` bytes were on the wire.
std::optional<TcpPacketView> tcp_segment(const uint8_t* tcp, size_t captured, size_t sent) {
    if (captured < 20) return std::nullopt;
    const size_t tcp_header = static_cast<size_t>(tcp[12] >> 4) * 4;
    if (tcp_header < 20 || tcp_header > sent || tcp_header > captured) return std::nullopt;
    TcpPacketView view{};
    view.fields.source_port = get16(tcp);
    view.fields.destination_port = get16(tcp + 2);
    view.fields.sequence = get32(tcp + 4);
    view.fields.acknowledgement = get32(tcp + 8);
    view.fields.flags = tcp[13];
    view.payload = tcp + tcp_header;
    view.payload_length = captured - tcp_header;
    view.sent_length = sent - tcp_header;
    return view;
}

std::optional<TcpPacketView> parse_ipv4(const uint8_t* data, size_t length) {
    if (length < 20) return std::nullopt;
    const size_t ip_header = static_cast<size_t>(data[0] & 0x0F) * 4;
    size_t ip_total = get16(data + 2);
    if (ip_total == 0) ip_total = length; // segmented by the network card after the capture
    if (ip_header < 20 || ip_total < ip_header || length < ip_header) return std::nullopt;
    if (data[9] != kProtocolTcp) return std::nullopt;
    // A fragment (more-fragments flag or an offset) carries no whole TCP segment.
    if ((get16(data + 6) & 0x3FFF) != 0) return std::nullopt;
    const size_t captured_ip = length < ip_total ? length : ip_total; // without link padding
    auto view = tcp_segment(data + ip_header, captured_ip - ip_header, ip_total - ip_header);
    if (!view) return std::nullopt;
    view->fields.source_address = get32(data + 12);
    view->fields.destination_address = get32(data + 16);
    view->source = mapped_ipv4(view->fields.source_address);
    view->destination = mapped_ipv4(view->fields.destination_address);
    return view;
}

std::optional<TcpPacketView> parse_ipv6(const uint8_t* data, size_t length) {
    constexpr size_t kFixedHeader = 40;
    if (length < kFixedHeader) return std::nullopt;
    size_t payload = get16(data + 4);
    if (payload == 0) payload = length - kFixedHeader; // a jumbo or card-segmented packet
    const size_t total = kFixedHeader + payload;
    const size_t captured = length < total ? length : total;
    // Extension headers before TCP: hop-by-hop options, routing and destination options are
    // skipped; a fragment carries no whole segment.
    uint8_t next = data[6];
    size_t at = kFixedHeader;
    while (next == 0 || next == 43 || next == 60) {
        if (captured < at + 8) return std::nullopt;
        const size_t extension = (static_cast<size_t>(data[at + 1]) + 1) * 8;
        next = data[at];
        at += extension;
    }
    if (next != kProtocolTcp || at > captured) return std::nullopt;
    auto view = tcp_segment(data + at, captured - at, total - at);
    if (!view) return std::nullopt;
    view->ipv6 = true;
    std::memcpy(view->source.data(), data + 8, 16);
    std::memcpy(view->destination.data(), data + 24, 16);
    return view;
}

} // namespace

std::optional<TcpPacketView> parse_ip_tcp_packet(const uint8_t* data, size_t length) {
    if (length < 1) return std::nullopt;
    switch (data[0] >> 4) {
    case 4:
        return parse_ipv4(data, length);
    case 6:
        return parse_ipv6(data, length);
    default:
        return std::nullopt;
    }
}

} // namespace pelkqelta::capture
