// The reader over every file format and link layer it supports, and its TCP reassembly of
// segments as live captures hold them: retransmitted, overlapping, out of order, missing.
#include "capture_file.h"
#include "capture_fixtures.h"

#include <gtest/gtest.h>

namespace pelkqelta::test::capture {
namespace {

using pelkqelta::capture::CaptureError;
using pelkqelta::capture::Connection;
using pelkqelta::capture::read_capture;

// Microsecond files drop the last three digits of a time, so this value and the steps of 1000 in
// small_session come back unchanged from either resolution.
constexpr uint64_t kStart = 1'766'000'000'123'456'000ULL; // whole microseconds

const Bytes kRequest = {0xAA, 0x01, 0x00, 0x01, 0x00, 0x07, 0x1B};
const Bytes kResponse = {0x55, 0x10, 0x00, 0x01, 0x00, 0x09, 0x00, 0x08, 0x01};

// Seven packets: three of the handshake, two with data, two FINs. Only the two with payload should
// come back as segments.
std::vector<Packet> small_session() {
    SessionBuilder s;
    s.handshake(kStart);
    s.data(Direction::to_hub, kRequest, kStart + 1000);
    s.data(Direction::from_hub, kResponse, kStart + 2000);
    s.fin(kStart + 3000);
    return s.packets;
}

// Repeated calls in one test overwrite the same file. A CaptureError passes through to the caller,
// which the refusal tests below rely on.
std::vector<Connection> read_bytes(const Bytes& file) {
    const std::string path = temporary_path(".cap");
    write_file(path, file);
    return read_capture(path);
}

// The size assertions guard the indexing after them; when one fails it ends this helper, not the
// calling test.
void expect_small_session(const std::vector<Connection>& connections) {
    ASSERT_EQ(connections.size(), 1U);
    const Connection& c = connections[0];
    EXPECT_EQ(c.client_address, kClient);
    EXPECT_EQ(c.client_port, kClientPort);
    EXPECT_EQ(c.hub_address, kHub);
    ASSERT_EQ(c.segments.size(), 2U);
    EXPECT_EQ(c.segments[0].direction, Direction::to_hub);
    EXPECT_EQ(c.segments[0].bytes, kRequest);
    EXPECT_EQ(c.segments[0].time_ns, kStart + 1000);
    EXPECT_EQ(c.segments[1].direction, Direction::from_hub);
    EXPECT_EQ(c.segments[1].bytes, kResponse);
    EXPECT_EQ(c.segments[1].time_ns, kStart + 2000);
}

// The name becomes part of the test's name, so it may hold only letters, digits and underscores.
struct FormatCase {
    const char* name;
    bool pcapng;
    Link link;
    bool big_endian;
    uint8_t resolution; // pcapng: if_tsresol; pcap: 9 for the nanosecond magic, else 6
};

class CaptureFormats : public ::testing::TestWithParam<FormatCase> {};

// One expectation serves each combination, times included. In the Ethernet cases the short packets
// without payload also carry frame padding, which must not turn up as stream bytes.
TEST_P(CaptureFormats, SameConnectionFromEveryFormatAndLinkLayer) {
    const FormatCase& f = GetParam();
    const auto packets = small_session();
    expect_small_session(
        read_bytes(f.pcapng ? pcapng_file(packets, f.link, f.big_endian, f.resolution)
                            : pcap_file(packets, f.link, f.big_endian, f.resolution == 9)));
}

// The packets here are IPv4, so Link::ipv6 is left to the IPv6 test further down.
INSTANTIATE_TEST_SUITE_P(
    Files, CaptureFormats,
    ::testing::Values(FormatCase{"pcapng_raw_ns", true, Link::raw, false, 9},
                      FormatCase{"pcapng_ethernet_us_big_endian", true, Link::ethernet, true, 6},
                      FormatCase{"pcapng_sll2_us", true, Link::sll2, false, 6},
                      FormatCase{"pcapng_ipv4_ns_big_endian", true, Link::ipv4, true, 9},
                      FormatCase{"pcap_ethernet_us", false, Link::ethernet, false, 6},
                      FormatCase{"pcap_sll_ns_big_endian", false, Link::sll, true, 9},
                      FormatCase{"pcap_sll2_us_big_endian", false, Link::sll2, true, 6},
                      FormatCase{"pcap_raw_ns", false, Link::raw, false, 9}),
    [](const auto& test) { return std::string(test.param.name); });

// Five data segments go in and four come out: bytes 0 to 3, 4 to 7, 8 to 9 and 10 to 11. The
// retransmission adds nothing, and the segment at offset 6 keeps just the two bytes not seen
// before.
TEST(CaptureReassembly, RetransmissionsOverlapsAndLateSegmentsGiveTheStreamOnce) {
    const Bytes stream = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11};
    SessionBuilder s;
    s.handshake(kStart);
    s.data_at(Direction::to_hub, 4, {4, 5, 6, 7}, kStart + 1); // early: held back
    s.data_at(Direction::to_hub, 0, {0, 1, 2, 3}, kStart + 2); // fills the hole
    s.data_at(Direction::to_hub, 0, {0, 1, 2, 3}, kStart + 3); // retransmitted
    s.data_at(Direction::to_hub, 6, {6, 7, 8, 9}, kStart + 4); // overlaps by two
    s.data_at(Direction::to_hub, 10, {10, 11}, kStart + 5);
    // The segments are 1 ns apart, so the file needs nanosecond resolution; in microseconds their
    // times would be equal and the time check below would fail.
    const auto connections = read_bytes(pcapng_file(s.packets, Link::raw, false, 9));
    ASSERT_EQ(connections.size(), 1U);
    EXPECT_EQ(stream_bytes(connections[0], Direction::to_hub), stream);
    ASSERT_EQ(connections[0].segments.size(), 4U);
    EXPECT_EQ(connections[0].segments[1].bytes, (Bytes{4, 5, 6, 7}));
    // Segments follow stream order, so their times need not rise: this one is 1 ns earlier than
    // segment 0, which filled the hole before it.
    EXPECT_EQ(connections[0].segments[1].time_ns, kStart + 1); // the late one keeps its time
    EXPECT_EQ(connections[0].segments[2].bytes, (Bytes{8, 9}));
}

// The client's first byte has sequence 0xFFFFFFF1, so 15 of the 40 bytes come before the wrap and
// the sixteenth has number 0; the request then starts at 25. The hub wraps after the first byte of
// its response. Comparing the numbers as plain integers would put the later bytes first.
TEST(CaptureReassembly, SequenceNumbersWrapping) {
    SessionBuilder s(0xFFFFFFF0U, 0xFFFFFFFEU);
    s.handshake(kStart);
    const Bytes big(40, 0x5A);
    s.data(Direction::to_hub, big, kStart + 1);
    s.data(Direction::to_hub, kRequest, kStart + 2);
    s.data(Direction::from_hub, kResponse, kStart + 3);
    const auto connections = read_bytes(pcap_file(s.packets, Link::raw, false, false));
    Bytes expected = big;
    expected.insert(expected.end(), kRequest.begin(), kRequest.end());
    EXPECT_EQ(stream_bytes(connections.at(0), Direction::to_hub), expected);
    EXPECT_EQ(stream_bytes(connections.at(0), Direction::from_hub), kResponse);
}

// Both builders use the same addresses and ports. Without a handshake the first one's data starts
// at the initial number itself, 200, and its stream has to begin there. The FINs and the later SYN
// at 900 mark where one connection ends and the next begins.
TEST(CaptureReassembly, CaptureStartedMidConnectionAndPortReusedLater) {
    SessionBuilder first(100, 200);
    first.data(Direction::from_hub, kResponse, kStart); // no handshake seen
    first.fin(kStart + 1);
    SessionBuilder second(900, 800); // same ports, new connection
    second.handshake(kStart + 2);
    second.data(Direction::to_hub, kRequest, kStart + 3);
    auto packets = first.packets;
    packets.insert(packets.end(), second.packets.begin(), second.packets.end());
    const auto connections = read_bytes(pcapng_file(packets, Link::sll2, false, 9));
    ASSERT_EQ(connections.size(), 2U);
    EXPECT_EQ(stream_bytes(connections[0], Direction::from_hub), kResponse);
    EXPECT_EQ(stream_bytes(connections[1], Direction::to_hub), kRequest);
    // The hub sent no data in the second connection, so bytes here would be left over from the
    // first.
    EXPECT_TRUE(stream_bytes(connections[1], Direction::from_hub).empty());
}

TEST(CaptureReassembly, GapInAStreamIsRefused) {
    SessionBuilder s;
    s.handshake(kStart);
    s.data_at(Direction::from_hub, 0, {1, 2, 3}, kStart + 1);
    s.data_at(Direction::from_hub, 5, {6, 7}, kStart + 2); // bytes 3 and 4 never captured
    // FAIL is reached only if nothing was thrown; an exception of another type escapes and fails
    // the test too.
    try {
        read_bytes(pcapng_file(s.packets, Link::raw, false, 9));
        FAIL() << "a stream with a gap was accepted";
    } catch (const CaptureError& e) {
        // The range excludes its end: bytes 0 to 2 arrived and the next segment starts at 5, so 3
        // and 4 are missing. Searching for the text allows for the file's path in the message.
        EXPECT_NE(std::string(e.what()).find(
                      "gap in the stream 127.121.0.1:3000 -> 127.120.0.1:40000: bytes 3 to 5 "
                      "are missing"),
                  std::string::npos)
            << e.what();
    }
}

TEST(CaptureReassembly, SegmentsCutByTheSnapLengthNameIt) {
    SessionBuilder s;
    s.handshake(kStart);
    // The second request continues after all 7 bytes of the first, so the cut also leaves a hole
    // in the stream. The test wants the cause named, not merely a gap.
    s.data(Direction::to_hub, kRequest, kStart + 1);
    s.data(Direction::to_hub, kRequest, kStart + 2);
    // Index 3 follows the three handshake packets and is packet 4 in the message, which counts
    // from 1. pcap_file records the shortened size as both lengths, so only the IP header still
    // tells that two bytes are absent.
    s.packets[3].ip.resize(s.packets[3].ip.size() - 2); // captured without its last two bytes
    Bytes file = pcap_file(s.packets, Link::raw, false, false);
    file[16] = 100; // the header's snap length, little-endian
    // pcap_file wrote 262144, which is 00 00 04 00 in little-endian, so the third byte has to be
    // cleared for the value to be 100.
    file[17] = file[18] = file[19] = 0;
    try {
        read_bytes(file);
        FAIL() << "a capture that lost bytes to its snap length was accepted";
    } catch (const CaptureError& e) {
        EXPECT_NE(std::string(e.what()).find(": packet 4 was captured only up to the snap length "
                                             "of 100 bytes (5 of its 7 TCP payload bytes); "
                                             "capture whole packets (snap length 0)"),
                  std::string::npos)
            << e.what();
    }
}

// A capture of a host whose network card segments large sends holds the unsegmented packet with
// an IP total length of 0.
TEST(CaptureReassembly, ZeroIpLengthIsThePacketAsCaptured) {
    auto packets = small_session();
    // Bytes 2 and 3 are the IPv4 total length. With it zero, the packet's end can come only from
    // the captured size, which is exact here because raw frames have no padding.
    for (Packet& p : packets)
        p.ip[2] = p.ip[3] = 0;
    expect_small_session(read_bytes(pcapng_file(packets, Link::raw, false, 9)));
}

TEST(CaptureIpv6, SameConnectionOverIpv6InEveryLinkLayer) {
    auto packets = small_session();
    for (Packet& p : packets)
        p.ip = as_ipv6(p.ip);
    // Link::ipv4 is absent because these packets are IPv6. The trace names the link type when a
    // check in the loop fails.
    for (const Link link : {Link::ethernet, Link::raw, Link::ipv6, Link::sll, Link::sll2}) {
        SCOPED_TRACE(static_cast<int>(link));
        const auto connections = read_bytes(pcapng_file(packets, link, false, 9));
        ASSERT_EQ(connections.size(), 1U);
        const Connection& c = connections[0];
        EXPECT_TRUE(c.ipv6);
        EXPECT_EQ(pelkqelta::capture::endpoint_text(c.client_ip, c.client_port), "[fd00::1]:40000");
        // Both sides have the address fd00::1, so the port alone tells hub from client.
        EXPECT_EQ(pelkqelta::capture::endpoint_text(c.hub_ip, 3000), "[fd00::1]:3000");
        EXPECT_EQ(stream_bytes(c, Direction::to_hub), kRequest);
        EXPECT_EQ(stream_bytes(c, Direction::from_hub), kResponse);
    }
}

} // namespace
} // namespace pelkqelta::test::capture
