// Files the reader must refuse with a message saying what is wrong and where, and files cut at
// every offset, which must give a clear refusal or the connections so far, never a crash.
#include "capture_file.h"
#include "capture_fixtures.h"

#include <gtest/gtest.h>

namespace pelkqelta::test::capture {
namespace {

using pelkqelta::capture::CaptureError;
using pelkqelta::capture::read_capture;

std::vector<Packet> session() {
    SessionBuilder s;
    s.handshake(1'000'000'000);
    s.data(Direction::to_hub, {0xAA, 0x01, 0x00, 0x01, 0x00, 0x07, 0x1B}, 1'000'000'100);
    s.data(Direction::from_hub, {0x55, 0x10, 0x00, 0x01, 0x00, 0x08, 0x00, 0x06}, 1'000'000'200);
    s.fin(1'000'000'300);
    return s.packets;
}

// Checks that the message starts with the path, then returns the rest, so the cases below can list
// messages without a path that changes from run to run. An accepted file is recorded as a failure
// and gives an empty string.
std::string refusal(const Bytes& file) {
    const std::string path = temporary_path(".cap");
    write_file(path, file);
    try {
        read_capture(path);
    } catch (const CaptureError& e) {
        const std::string text = e.what();
        EXPECT_EQ(text.rfind(path + ": ", 0), 0U) << "the message names the file: " << text;
        return text.substr(path.size() + 2);
    }
    ADD_FAILURE() << "accepted";
    return "";
}

// Takes the file by value, so `good` stays intact for the next case. The four bytes from `at` on
// must exist.
Bytes with_u32(Bytes file, size_t at, uint32_t value) { // little-endian
    for (int i = 0; i < 4; ++i)
        file[at + static_cast<size_t>(i)] = static_cast<uint8_t>(value >> (8 * i));
    return file;
}

TEST(CaptureRefusal, ForeignAndDamagedFilesNameTheProblem) {
    const Bytes good = pcapng_file(session(), Link::raw, false, 9);
    // The layout of the fixture: section header of 28 bytes, interface block of 32 bytes, then
    // the packet blocks.
    const size_t first_packet = 60;
    SessionBuilder other_port;
    other_port.handshake(1);
    // Changes the high byte of both ports, so neither side is the hub's port any more: in the
    // client's SYN, 0x9C40 and 0x0BB8 become 0x1F40 and 0x1FB8.
    for (auto& p : other_port.packets) {
        p.ip[22] = 0x1F; // destination port 3000 -> 8128: some other service
        p.ip[20] = 0x1F;
    }
    Bytes ipv6_only = wrap(Link::raw, {0x60, 0, 0, 0, 0, 0, 6, 64});
    // The added zeros complete the 40-byte IPv6 header and leave 20 bytes for TCP, whose ports are
    // then 0.
    ipv6_only.resize(60);
    Bytes text = {'h', 'e', 'l', 'l', 'o', ',', ' ', 'w', 'o', 'r', 'l', 'd', '\n'};

    struct Case {
        const char* what;
        Bytes file;
        std::string message;
    };
    // Offsets into the packet block at byte 60: its length is at +4, its interface number at +8,
    // its captured length at +20. Length 61 fails the multiple-of-4 rule, while 64 passes it and
    // then disagrees with the trailing copy. The fixture declares one interface, number 0, so 3 is
    // unknown. Byte 36 is the link type, 8 bytes into the interface block at 28.
    const Case cases[] = {
        {"empty file", {}, "too short to be a capture file"},
        {"text file", text, "not a pcapng or pcap file"},
        {"pcapng cut inside the packet block", Bytes(good.begin(), good.begin() + 74),
         "truncated block at byte 60"},
        {"block length not a multiple of 4", with_u32(good, first_packet + 4, 61),
         "block with a bad length at byte 60"},
        {"block's trailing length differs", with_u32(good, first_packet + 4, 64),
         "block whose two lengths differ at byte 60"},
        {"packet longer than its block", with_u32(good, first_packet + 20, 500),
         "packet longer than its block at byte 60"},
        {"packet of an undeclared interface", with_u32(good, first_packet + 8, 3),
         "packet of an undeclared interface at byte 60"},
        {"no byte-order mark", with_u32(good, 8, 0x12345678),
         "section header without a byte-order mark at byte 0"},
        {"pcap cut inside a record",
         [] {
             Bytes f = pcap_file(session(), Link::raw, false, false);
             // The 24-byte file header, the 16-byte record header and 10 bytes of the packet, so
             // the record that starts at byte 24 is incomplete.
             f.resize(24 + 16 + 10);
             return f;
         }(),
         "truncated packet record at byte 24"},
        {"TCP of other ports only", pcapng_file(other_port.packets, Link::raw, false, 9),
         "no TCP port 3000 traffic"},
        {"unsupported link type", with_u32(good, 36, 147), // 147: a user-defined link type
         "no TCP port 3000 traffic (link type 147 is not supported)"},
        {"no packets at all", Bytes(good.begin(), good.begin() + 60), "no TCP port 3000 traffic"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(refusal(c.file), c.message) << c.what;
    EXPECT_EQ(refusal(pcap_file({{0, ipv6_only}}, Link::raw, false, false)),
              "no TCP port 3000 traffic");
}

TEST(CaptureRefusal, MissingFileNamesTheSystemError) {
    try {
        read_capture("/nonexistent-directory/none.pcapng");
        FAIL();
    } catch (const CaptureError& e) {
        // The last part is the system's own text for a missing file.
        EXPECT_STREQ(e.what(), "/nonexistent-directory/none.pcapng: cannot open: No such file or "
                               "directory");
    }
}

// Every prefix of a file, and every single byte changed, gives a result or a CaptureError.
TEST(CaptureRefusal, CutAtEveryOffsetOrWithAnyByteChangedNeverCrashes) {
    // Between them the two files cover both formats, both byte orders and two link layers.
    const Bytes files[] = {pcapng_file(session(), Link::ethernet, true, 6),
                           pcap_file(session(), Link::sll2, false, true)};
    const std::string path = temporary_path(".cap");
    for (const Bytes& file : files) {
        // Runs from the empty file to the whole one, both included. The results are ignored; an
        // exception of another type would escape and fail the test.
        for (size_t cut = 0; cut <= file.size(); ++cut) {
            write_file(path, Bytes(file.begin(), file.begin() + static_cast<long>(cut)));
            try {
                read_capture(path);
            } catch (const CaptureError&) {
            }
        }
        for (size_t at = 0; at < file.size(); ++at) {
            // A fresh copy each time, so exactly one byte differs from the good file.
            Bytes changed = file;
            // Flipping all eight bits changes the byte whatever its value.
            changed[at] ^= 0xFF;
            write_file(path, changed);
            try {
                read_capture(path);
            } catch (const CaptureError&) {
            }
        }
    }
}

} // namespace
} // namespace pelkqelta::test::capture
