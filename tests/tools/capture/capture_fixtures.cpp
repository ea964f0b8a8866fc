/*
 * Turns a scripted TCP session into the bytes of a capture file on disk. SessionBuilder appends
 * IPv4 packets to its public list and keeps a sequence position for either side; a packet
 * acknowledges what the other side has sent up to that call, so the order of calls shapes the
 * packets. pcap_file or pcapng_file then puts each packet behind a link header with wrap and
 * writes the fields through Writer in the chosen byte order. as_ipv6 can replace a packet between
 * those two stages. write_file, temporary_path and read_file handle the disk, and stream_bytes
 * flattens what the reader returns for comparison.
 */
#include "capture_fixtures.h"

#include <fstream>
#include <gtest/gtest.h>
#include <iterator>
#include <unistd.h>

namespace pelkqelta::test::capture {
namespace {

using pelkqelta::capture::kHubPort;
using pelkqelta::capture::TcpHeaderFields;
namespace flag = pelkqelta::capture::tcp_flag;

// Appends integers to `out` in the byte order chosen at construction. The wider writes are built
// from the narrower ones, so the order is decided in u16 and u32 alone.
struct Writer {
    bool big_endian;
    Bytes out;
    // Keeps the low 8 bits, which is why u16 can pass its value unmasked: 0x0114 in little-endian
    // gives 14 01.
    void u8(uint32_t v) { out.push_back(static_cast<uint8_t>(v)); }
    void u16(uint32_t v) {
        if (big_endian) {
            u8(v >> 8);
            u8(v);
        } else {
            u8(v);
            u8(v >> 8);
        }
    }
    void u32(uint32_t v) {
        if (big_endian) {
            u16(v >> 16);
            u16(v & 0xFFFF);
        } else {
            u16(v & 0xFFFF);
            u16(v >> 16);
        }
    }
    void bytes(const Bytes& b) { out.insert(out.end(), b.begin(), b.end()); }
    // Pads relative to the start of `out`, not of the current block. That works because each block
    // ends on a multiple of 4, so the next one starts on one.
    void pad() {
        while (out.size() % 4 != 0)
            u8(0);
    }
    // Overwrites four bytes already written, in the same byte order. `at + 4` must not exceed the
    // current size, since nothing is appended here.
    void set32(size_t at, uint32_t v) {
        Writer w{big_endian, {}};
        w.u32(v);
        std::copy(w.out.begin(), w.out.end(), out.begin() + static_cast<long>(at));
    }
};

// Writes one pcapng block: type, length, body, padding, length again. The length is known only
// after the body, so a zero holds its place and is patched at the end. Both copies count the whole
// block: a 16-byte body gives 4 + 4 + 16 = 24 bytes so far, plus 4 for the trailing copy, so 28.
void block(Writer& w, uint32_t type, const std::function<void(Writer&)>& body) {
    const size_t start = w.out.size();
    w.u32(type);
    w.u32(0);
    body(w);
    w.pad();
    const auto total = static_cast<uint32_t>(w.out.size() - start + 4);
    w.u32(total);
    w.set32(start + 4, total);
}

} // namespace

// The SYN takes one sequence number, so the first stream byte is at the initial number plus 1:
// 1001 for the default client. data_at counts its offsets from there.
SessionBuilder::SessionBuilder(uint32_t client_isn, uint32_t hub_isn, uint16_t client_port)
    : client_next(client_isn), hub_next(hub_isn), client_first(client_isn + 1),
      hub_first(hub_isn + 1), port(client_port) {}

void SessionBuilder::add(Direction direction, uint32_t sequence, uint8_t flags, const Bytes& bytes,
                         uint64_t time_ns) {
    TcpHeaderFields f;
    const bool up = direction == Direction::to_hub;
    f.source_address = up ? kClient : kHub;
    f.destination_address = up ? kHub : kClient;
    f.source_port = up ? port : kHubPort;
    f.destination_port = up ? kHubPort : port;
    f.sequence = sequence;
    // The acknowledgement comes from the other side's position now, so a later data call does not
    // change packets already built.
    f.acknowledgement = up ? hub_next : client_next;
    f.flags = flags;
    Packet p{time_ns, {}};
    pelkqelta::capture::build_ipv4_tcp_packet(p.ip, f, 1, bytes.data(), bytes.size());
    packets.push_back(std::move(p));
}

// The increment happens before add runs, so the hub's SYN already acknowledges the client's. With
// the defaults the sequence numbers are 1000, 5000 and 1001, and the last packet acknowledges
// 5001.
void SessionBuilder::handshake(uint64_t time_ns) {
    add(Direction::to_hub, client_next++, flag::syn, {}, time_ns);
    add(Direction::from_hub, hub_next++, flag::syn | flag::ack, {}, time_ns);
    add(Direction::to_hub, client_next, flag::ack, {}, time_ns);
}

void SessionBuilder::data(Direction direction, const Bytes& bytes, uint64_t time_ns) {
    uint32_t& next = direction == Direction::to_hub ? client_next : hub_next;
    add(direction, next, flag::psh | flag::ack, bytes, time_ns);
    next += static_cast<uint32_t>(bytes.size());
}

void SessionBuilder::data_at(Direction direction, uint32_t offset, const Bytes& bytes,
                             uint64_t time_ns) {
    const uint32_t first = direction == Direction::to_hub ? client_first : hub_first;
    add(direction, first + offset, flag::psh | flag::ack, bytes, time_ns);
}

// A FIN takes one sequence number, like a SYN, and the hub's FIN acknowledges the client's.
void SessionBuilder::fin(uint64_t time_ns) {
    add(Direction::to_hub, client_next++, flag::fin | flag::ack, {}, time_ns);
    add(Direction::from_hub, hub_next++, flag::fin | flag::ack, {}, time_ns);
}

Bytes wrap(Link link, const Bytes& ip) {
    Bytes out;
    // The version nibble picks the type field, 0x86DD for IPv6 or 0x0800 for IPv4; an empty packet
    // counts as IPv4.
    const bool v6 = !ip.empty() && ip[0] >> 4 == 6;
    const uint8_t type0 = v6 ? 0x86 : 0x08, type1 = v6 ? 0xDD : 0x00;
    switch (link) {
    case Link::ethernet: // two addresses, a VLAN tag, then the IP type
        out = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 0x81, 0x00, 0x00, 0x05, type0, type1};
        break;
    case Link::sll:
        out = {0, 0, 0, 1, 0, 6, 1, 2, 3, 4, 5, 6, 0, 0, type0, type1};
        break;
    case Link::sll2:
        out = {type0, type1, 0, 0, 0, 0, 0, 1, 0, 1, 0, 6, 1, 2, 3, 4, 5, 6, 0, 0};
        break;
    case Link::raw:
    case Link::ipv4:
    case Link::ipv6:
        break;
    }
    out.insert(out.end(), ip.begin(), ip.end());
    // The header is 18 bytes, so a 40-byte packet makes a 58-byte frame and gets two zero bytes.
    // Taking the rest of the frame as TCP payload would add them to the stream; the IP length
    // tells where the packet ends.
    if (link == Link::ethernet)
        while (out.size() < 60)
            out.push_back(0); // the minimum frame size, padded after the IPv4 packet
    return out;
}

Bytes as_ipv6(const Bytes& ipv4) {
    // The low nibble of the first byte counts 32-bit words, so 5 means a 20-byte header to strip.
    const size_t header = static_cast<size_t>(ipv4[0] & 0x0F) * 4;
    const Bytes tcp(ipv4.begin() + static_cast<long>(header), ipv4.end());
    const size_t payload = 8 + tcp.size(); // the options header and the segment
    Bytes out = {0x60,
                 0,
                 0,
                 0,
                 static_cast<uint8_t>(payload >> 8),
                 static_cast<uint8_t>(payload),
                 0 /* hop-by-hop options */,
                 64};
    // Bytes 15 and 19 end the IPv4 source and destination addresses. kClient and kHub both end in
    // 1, so both sides become fd00::1 and differ by port alone.
    for (const uint8_t last : {ipv4[15], ipv4[19]}) {
        const Bytes address = {0xFD, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, last};
        out.insert(out.end(), address.begin(), address.end());
    }
    const Bytes options = {6 /* then TCP */, 0, 1, 4, 0, 0, 0, 0}; // one PadN option
    out.insert(out.end(), options.begin(), options.end());
    out.insert(out.end(), tcp.begin(), tcp.end());
    return out;
}

Bytes pcap_file(const std::vector<Packet>& packets, Link link, bool big_endian, bool nanoseconds) {
    Writer w{big_endian, {}};
    w.u32(nanoseconds ? 0xA1B23C4D : 0xA1B2C3D4);
    w.u16(2);
    w.u16(4);
    w.u32(0);
    w.u32(0);
    // The snap length, at byte 16 of a 24-byte file header.
    w.u32(262144);
    w.u32(static_cast<uint32_t>(link));
    for (const Packet& p : packets) {
        const Bytes frame = wrap(link, p.ip);
        w.u32(static_cast<uint32_t>(p.time_ns / 1000000000U));
        const uint64_t fraction = p.time_ns % 1000000000U;
        w.u32(static_cast<uint32_t>(nanoseconds ? fraction : fraction / 1000));
        w.u32(static_cast<uint32_t>(frame.size()));
        w.u32(static_cast<uint32_t>(frame.size()));
        w.bytes(frame);
    }
    return w.out;
}

Bytes pcapng_file(const std::vector<Packet>& packets, Link link, bool big_endian,
                  uint8_t resolution) {
    Writer w{big_endian, {}};
    block(w, 0x0A0D0D0A, [](Writer& b) {
        b.u32(0x1A2B3C4D);
        b.u16(1);
        b.u16(0);
        b.u32(0xFFFFFFFF);
        b.u32(0xFFFFFFFF);
    });
    block(w, 1, [&](Writer& b) {
        b.u16(static_cast<uint32_t>(link));
        b.u16(0);
        b.u32(0);
        b.u16(9);
        b.u16(1);
        b.u8(resolution);
        b.pad();
        b.u16(0);
        b.u16(0);
    });
    // Nanoseconds per tick: resolution 6 multiplies three times, giving 1000, and 9 leaves 1.
    uint64_t divisor = 1;
    for (int i = resolution; i < 9; ++i)
        divisor *= 10;
    for (const Packet& p : packets) {
        const Bytes frame = wrap(link, p.ip);
        block(w, 6, [&](Writer& b) {
            const uint64_t ticks = p.time_ns / divisor;
            b.u32(0);
            // The high half of the time comes first in either byte order; the order applies within
            // each half.
            b.u32(static_cast<uint32_t>(ticks >> 32));
            b.u32(static_cast<uint32_t>(ticks));
            b.u32(static_cast<uint32_t>(frame.size()));
            b.u32(static_cast<uint32_t>(frame.size()));
            b.bytes(frame);
        });
    }
    return w.out;
}

void write_file(const std::string& path, const Bytes& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()),
              static_cast<std::streamsize>(bytes.size()));
    // ASSERT_TRUE needs a function returning void, and a failure leaves this function alone: the
    // caller carries on.
    ASSERT_TRUE(out.good()) << path;
}

// A file that cannot be opened gives an empty result, not an error.
Bytes read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Must be called while a test runs, as the test's name is part of the path. Parameterized names
// contain slashes, which would read as directories. The process number keeps parallel runs apart,
// but two calls with the same suffix in one test give the same path.
std::string temporary_path(const std::string& suffix) {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    std::string name = std::string(info->test_suite_name()) + "." + info->name();
    for (char& c : name)
        if (c == '/') c = '_';
    return ::testing::TempDir() + name + "." + std::to_string(::getpid()) + suffix;
}

Bytes stream_bytes(const pelkqelta::capture::Connection& connection, Direction direction) {
    Bytes out;
    for (const auto& segment : connection.segments)
        if (segment.direction == direction)
            out.insert(out.end(), segment.bytes.begin(), segment.bytes.end());
    return out;
}

} // namespace pelkqelta::test::capture
