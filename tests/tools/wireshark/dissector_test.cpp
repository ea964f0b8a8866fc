// The dissector checked field by field through tshark, on captures written with the capture
// writer: every kind of payload, frames split across segments and packed into one, and the
// damage it must flag (bad check values, bytes outside frames, impossible lengths).
#include "capture_file.h"
#include "link/command_list.h"
#include "link/commands.h"
#include "link/frame_format.h"
#include "support/hub_frames.h"
#include "tshark_frames.h"

#include <cstdio>
#include <fstream>
#include <gtest/gtest.h>
#include <map>
#include <regex>
#include <sstream>
#include <unistd.h>

namespace pelkqelta::test::wireshark {
namespace {

using pelkqelta::capture::CaptureWriter;
using pelkqelta::capture::Direction;
using pelkqelta::test::Bytes;
using pelkqelta::test::hub_frame;
using pelkqelta::test::join;

using pelkqelta::test::request_frame;

Bytes with_bad_check(Bytes frame) {
    frame[6] ^= 0x01;
    return frame;
}

std::string temporary_capture() {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    return ::testing::TempDir() + info->name() + "." + std::to_string(::getpid()) + ".pcapng";
}

// The frames the capture holds, as the test expects tshark to show them.
struct Expected {
    bool request;
    unsigned sequence, code, length, crc_status;
    std::string message = {};
    std::optional<uint32_t> ssrc = {};
    std::optional<unsigned> rtp_sequence = {};
    std::optional<bool> accepted = {};
    std::string expert = {}; // the start of the one expert message, or none
};

void expect_frame(const DecodedFrame& got, const Expected& want, size_t index) {
    SCOPED_TRACE("frame " + std::to_string(index) + " in packet " + std::to_string(got.packet));
    EXPECT_EQ(got.request, want.request);
    EXPECT_EQ(got.sequence, want.sequence);
    EXPECT_EQ(got.code, want.code);
    EXPECT_EQ(got.length, want.length);
    EXPECT_EQ(got.crc_status, want.crc_status);
    EXPECT_EQ(got.message, want.message);
    EXPECT_EQ(got.ssrc, want.ssrc);
    EXPECT_EQ(got.rtp_sequence, want.rtp_sequence);
    EXPECT_EQ(got.accepted, want.accepted);
    if (want.expert.empty()) {
        EXPECT_TRUE(got.experts.empty()) << got.experts.front();
    } else {
        ASSERT_EQ(got.experts.size(), 1U);
        EXPECT_EQ(got.experts[0].rfind(want.expert, 0), 0U) << got.experts[0];
    }
}

// Config {f1: 1, f2: true, f6: "simulated hub"} in its Protocol Buffers encoding.
const Bytes kConfigMessage = {0x08, 0x01, 0x10, 0x01, 0x32, 0x0D, 's', 'i', 'm', 'u',
                              'l',  'a',  't',  'e',  'd',  ' ',  'h', 'u', 'b'};
// SensorEntry {f1: 7}.
const Bytes kSensorEntryMessage = {0x08, 0x07};

TEST(Dissector, EveryPayloadKindBothDirections) {
    const std::string path = temporary_capture();
    const Bytes samples = hub_frame(pelkqelta::NOTE_SAMPLES,
                                    pelkqelta::test::rtp_packet(41, 2000, 6, Bytes(16, 0x11)), 3);
    Bytes device_info(92);
    for (size_t i = 0; i < device_info.size(); ++i)
        device_info[i] = static_cast<uint8_t>(i);
    const Bytes one_record = join({{0x05, 0x01, 0x00, 0x00}, Bytes(16, 0x22)});
    {
        CaptureWriter w(path);
        const int c = w.open_connection(0x7F780101, 45000, 0x7F790101, 1'000'000'000);
        uint64_t t = 1'000'000'000;
        auto up = [&](const Bytes& b) { w.write(c, Direction::to_hub, b.data(), b.size(), ++t); };
        auto down = [&](const Bytes& b) {
            w.write(c, Direction::from_hub, b.data(), b.size(), ++t);
        };
        up(request_frame(pelkqelta::CMD_GET_CONFIG, {}, 0));
        down(hub_frame(pelkqelta::CMD_GET_CONFIG, kConfigMessage, 0));
        up(request_frame(pelkqelta::CMD_SET_CONFIG, kConfigMessage, 1));
        down(hub_frame(pelkqelta::CMD_SET_CONFIG, {0x06}, 1));
        up(request_frame(pelkqelta::CMD_START_STOP_STREAM, {0x01}, 2));
        down(hub_frame(pelkqelta::CMD_START_STOP_STREAM, {0x15}, 2));
        down(samples);
        up(request_frame(pelkqelta::CMD_GET_DEVICE_INFO, {}, 127));
        down(hub_frame(pelkqelta::CMD_GET_DEVICE_INFO, device_info, 4));
        down(hub_frame(pelkqelta::NOTE_RECORD_LIST, one_record, 5));
        down(hub_frame(pelkqelta::NOTE_SENSOR_ENTRY, kSensorEntryMessage, 6));
        up(request_frame(pelkqelta::CMD_HEARTBEAT, {}, 3));
        down(hub_frame(pelkqelta::CMD_HEARTBEAT, {}, 7));
        w.close_connection(c, ++t);
    }
    const std::vector<Expected> expected = {
        {true, 0, 0x01, 7, 1},
        {false, 0, 0x01, 26, 1, "pelkwire.Config"},
        {true, 1, 0x02, 26, 1, "pelkwire.Config"},
        {false, 1, 0x02, 8, 1, "", {}, {}, true},
        {true, 2, 0x14, 8, 1},
        {false, 2, 0x14, 8, 1, "", {}, {}, false},
        {false, 3, 0x15, 7 + 12 + 16, 1, "", 6, 41},
        {true, 127, 0xD7, 7, 1},
        {false, 4, 0xD7, 99, 1},
        {false, 5, 0x17, 27, 1},
        {false, 6, 0x16, 9, 1, "pelkwire.SensorEntry"},
        {true, 3, 0xCA, 7, 1},
        {false, 7, 0xCA, 7, 1},
    };
    const auto frames = decode_with_tshark(path);
    ASSERT_EQ(frames.size(), expected.size());
    for (size_t i = 0; i < frames.size(); ++i)
        expect_frame(frames[i], expected[i], i);
    // The payloads as decoded: the settings message's fields by name, the raw record, the
    // start flag, the record list's record.
    EXPECT_EQ(find_field(frames[1].tree, "pbf.pelkwire.Config.f6"), "simulated hub");
    EXPECT_EQ(find_field(frames[2].tree, "pbf.pelkwire.Config.f2"), "1");
    EXPECT_EQ(find_field(frames[4].tree, "pelkqelta.start_flag"), "1");
    EXPECT_EQ(find_field(frames[8].tree, "pelkqelta.device_info").substr(0, 11), "00:01:02:03");
    EXPECT_EQ(find_field(frames[9].tree, "pelkqelta.record.id"), "0x05");
    EXPECT_EQ(find_field(frames[9].tree, "pelkqelta.record.count"), "1");
    EXPECT_EQ(find_field(frames[10].tree, "pbf.pelkwire.SensorEntry.f1"), "7");
}

TEST(Dissector, FramesAcrossSegmentsAndManyInOneSegment) {
    const std::string path = temporary_capture();
    const Bytes first = hub_frame(pelkqelta::NOTE_SAMPLES,
                                  pelkqelta::test::rtp_packet(1, 0, 1, Bytes(800, 0x33)), 0);
    const Bytes second = hub_frame(pelkqelta::NOTE_SAMPLES,
                                   pelkqelta::test::rtp_packet(2, 100, 1, Bytes(800, 0x44)), 1);
    const Bytes packed = join({hub_frame(pelkqelta::CMD_GET_CONFIG, kConfigMessage, 2),
                               hub_frame(pelkqelta::CMD_SET_CONFIG, {0x06}, 3),
                               hub_frame(pelkqelta::CMD_HEARTBEAT, {}, 4)});
    {
        CaptureWriter w(path);
        const int c = w.open_connection(0x7F780102, 45001, 0x7F790102, 1000);
        // The first frame in three pieces, the header itself split; the second frame's first
        // bytes in the same segment as the first frame's end.
        const Bytes both = join({first, second});
        const size_t cuts[] = {0, 3, 500, first.size() + 10, both.size()};
        for (size_t i = 0; i + 1 < std::size(cuts); ++i)
            w.write(c, Direction::from_hub, both.data() + cuts[i], cuts[i + 1] - cuts[i], 2000 + i);
        w.write(c, Direction::from_hub, packed.data(), packed.size(), 3000);
        w.close_connection(c, 4000);
    }
    const auto frames = decode_with_tshark(path);
    ASSERT_EQ(frames.size(), 5U);
    expect_frame(frames[0], {false, 0, 0x15, static_cast<unsigned>(first.size()), 1, "", 1, 1}, 0);
    expect_frame(frames[1], {false, 1, 0x15, static_cast<unsigned>(second.size()), 1, "", 1, 2}, 1);
    expect_frame(frames[2], {false, 2, 0x01, 26, 1, "pelkwire.Config"}, 2);
    expect_frame(frames[3], {false, 3, 0x02, 8, 1, "", {}, {}, true}, 3);
    expect_frame(frames[4], {false, 4, 0xCA, 7, 1}, 4);
    // Each frame is shown where its last byte arrived; the packed ones share one packet.
    EXPECT_LT(frames[0].packet, frames[1].packet);
    EXPECT_EQ(frames[2].packet, frames[4].packet);
}

TEST(Dissector, FlagsBadCheckValuesStrayBytesImpossibleLengthsAndUnknownCodes) {
    const std::string path = temporary_capture();
    const Bytes bad_request = with_bad_check(request_frame(pelkqelta::CMD_GET_CONFIG, {}, 9));
    const Bytes bad_response = with_bad_check(hub_frame(pelkqelta::CMD_GET_CONFIG, kConfigMessage));
    const Bytes short_record_list = hub_frame(pelkqelta::NOTE_RECORD_LIST, Bytes(19, 0x01), 1);
    {
        CaptureWriter w(path);
        const int c = w.open_connection(0x7F780103, 45002, 0x7F790103, 1000);
        auto up = [&](const Bytes& b) { w.write(c, Direction::to_hub, b.data(), b.size(), 2000); };
        auto down = [&](const Bytes& b) {
            w.write(c, Direction::from_hub, b.data(), b.size(), 3000);
        };
        up(bad_request);
        down(bad_response);
        up(join({{'n', 'o', 'i', 's', 'e'}, request_frame(pelkqelta::CMD_HEARTBEAT, {}, 10)}));
        up({0xAA, 0x01, 0x0B, 0x01, 0x00, 0x03, 0x00}); // length 3 < 7
        up(request_frame(0x42, {}, 12));
        down(short_record_list);
        w.close_connection(c, 4000);
    }
    const auto frames = decode_with_tshark(path);
    ASSERT_EQ(frames.size(), 7U);
    expect_frame(frames[0], {true, 9, 0x01, 7, 0, "", {}, {}, {}, "Bad CRC-5 check value"}, 0);
    expect_frame(frames[1],
                 {false, 0, 0x01, 26, 0, "pelkwire.Config", {}, {}, {}, "Bad CRC-5 check value"},
                 1);
    EXPECT_EQ(frames[2].stray_bytes, 5U);
    ASSERT_EQ(frames[2].experts.size(), 1U);
    EXPECT_EQ(frames[2].experts[0], "Bytes outside any frame");
    expect_frame(frames[3], {true, 10, 0xCA, 7, 1}, 3);
    EXPECT_EQ(frames[4].code, 0x01U);
    EXPECT_EQ(frames[4].length, 3U);
    EXPECT_EQ(frames[4].experts, std::vector<std::string>{"Length below 7 describes no frame"});
    expect_frame(frames[5], {true, 12, 0x42, 7, 1, "", {}, {}, {}, "Code not in the command list"},
                 5);
    expect_frame(frames[6], {false, 1, 0x17, 26, 1, "", {}, {}, {}, "record list ends inside"}, 6);
}

// Long frames are checked over every byte too: sample frames of many lengths (below and at the
// length where the check is computed in blocks, with and without bytes after the last whole
// block, the largest frame) are good as sent, and one flipped bit anywhere makes them bad: in
// the sequence number, next to the check byte, in the first and last whole block, after it.
TEST(Dissector, ChecksLongFramesOverEveryByte) {
    const std::string path = temporary_capture();
    struct Case {
        size_t length;
        std::optional<size_t> flipped; // the byte whose lowest bit is flipped after framing
    };
    const Case cases[] = {
        {1983, {}},   {1983, 1982}, {1984, {}},     {1984, 2},      {1984, 7},
        {1984, 1983}, {1985, {}},   {1985, 1984},   {4095, {}},     {4095, 123},
        {4095, 124},  {4095, 3967}, {4095, 4000},   {65535, {}},    {65535, 2},
        {65535, 8},   {65535, 30},  {65535, 65471}, {65535, 65472}, {65535, 65534},
    };
    uint32_t state = 12345;
    auto next_byte = [&] {
        state = state * 1103515245U + 12345U;
        return static_cast<uint8_t>(state >> 16);
    };
    {
        CaptureWriter w(path);
        const int c = w.open_connection(0x7F780106, 45006, 0x7F790106, 1000);
        uint64_t t = 2000;
        for (size_t i = 0; i < std::size(cases); ++i) {
            Bytes samples(cases[i].length - 7 - 12);
            for (uint8_t& b : samples)
                b = next_byte();
            Bytes frame =
                hub_frame(pelkqelta::NOTE_SAMPLES,
                          pelkqelta::test::rtp_packet(static_cast<uint16_t>(i), 0, 1, samples),
                          static_cast<uint8_t>(i));
            ASSERT_EQ(frame.size(), cases[i].length);
            if (cases[i].flipped) frame[*cases[i].flipped] ^= 0x01;
            w.write(c, Direction::from_hub, frame.data(), frame.size(), ++t);
        }
        w.close_connection(c, ++t);
    }
    const auto frames = decode_with_tshark(path);
    ASSERT_EQ(frames.size(), std::size(cases));
    for (size_t i = 0; i < frames.size(); ++i) {
        SCOPED_TRACE("length " + std::to_string(cases[i].length) + ", flipped byte " +
                     (cases[i].flipped ? std::to_string(*cases[i].flipped) : "none"));
        EXPECT_EQ(frames[i].length, cases[i].length);
        EXPECT_EQ(frames[i].crc_status, cases[i].flipped ? 0U : 1U);
    }
}

// Writes one connection: each piece goes in its own segment, in order, `to_hub` or from it.
struct Piece {
    bool to_hub;
    Bytes bytes;
};

void write_connection(const std::string& path, const std::vector<Piece>& pieces,
                      uint32_t client = 0x7F780104, uint16_t port = 45003) {
    CaptureWriter w(path);
    const int c = w.open_connection(client, port, 0x7F790104, 1000);
    uint64_t t = 2000;
    for (const Piece& piece : pieces)
        w.write(c, piece.to_hub ? Direction::to_hub : Direction::from_hub, piece.bytes.data(),
                piece.bytes.size(), ++t);
    w.close_connection(c, ++t);
}

bool has_expert_starting(const DecodedFrame& frame, const std::string& start) {
    for (const auto& text : frame.experts)
        if (text.rfind(start, 0) == 0) return true;
    return false;
}

// A payload its sub-dissector cannot take apart (a settings message cut short, a sample packet
// shorter than its header or announcing a header extension it lacks) is marked malformed in its
// frame, and every frame behind it in the same segment is dissected.
TEST(Dissector, BadPayloadsAreMarkedMalformedAndTheFramesBehindThemDecoded) {
    const std::string path = temporary_capture();
    // Config field 6, a string said to be 127 bytes long, with two of them there.
    const Bytes cut_message = {0x32, 0x7F, 'a', 'b'};
    // An RTP header with the extension bit set and no extension behind it.
    const Bytes no_extension = {0x90, 0x60, 0x00, 0x01, 0, 0, 0, 0, 0, 0, 0, 1};
    write_connection(path, {{false, join({hub_frame(pelkqelta::CMD_GET_CONFIG, cut_message, 0),
                                          hub_frame(pelkqelta::NOTE_SAMPLES, {0x80, 0x60}, 1),
                                          hub_frame(pelkqelta::NOTE_SAMPLES, no_extension, 2),
                                          hub_frame(pelkqelta::CMD_HEARTBEAT, {}, 3)})}});
    const auto frames = decode_with_tshark(path);
    ASSERT_EQ(frames.size(), 4U);
    const char* malformed[] = {"Malformed settings message", "Malformed sample packet",
                               "Malformed sample packet"};
    for (size_t i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(frames[i].crc_status, 1U);
        EXPECT_TRUE(has_expert_starting(frames[i], malformed[i]))
            << (frames[i].experts.empty() ? "no expert" : frames[i].experts.front());
    }
    expect_frame(frames[3], {false, 3, 0xCA, 7, 1}, 3);
    EXPECT_EQ(frames[3].packet, frames[0].packet);
}

// What a Wireshark user expects to see: the port, not the start bytes, tells requests from the
// hub's frames, so a hub frame sent toward the hub is bytes outside any frame; notifications are
// titled as such; a frame that lacks the byte its code needs is flagged.
TEST(Dissector, DirectionByPortNotificationsAndMissingBytes) {
    const std::string path = temporary_capture();
    write_connection(path, {
                               {true, hub_frame(pelkqelta::CMD_GET_CONFIG, {}, 0)},
                               {true, request_frame(pelkqelta::CMD_START_STOP_STREAM, {}, 1)},
                               {false, hub_frame(pelkqelta::CMD_START_STOP_STREAM, {}, 1)},
                               {false, hub_frame(pelkqelta::NOTE_SAMPLES, {}, 2)},
                               {false, hub_frame(pelkqelta::NOTE_SENSOR_ENTRY, {0x08, 0x01}, 3)},
                               {false, request_frame(pelkqelta::CMD_HEARTBEAT, {}, 4)},
                           });
    const auto frames = decode_with_tshark(path);
    ASSERT_EQ(frames.size(), 6U);
    struct Want {
        std::optional<unsigned> direction;
        std::optional<size_t> stray_bytes;
        std::string expert;
    };
    const Want wanted[] = {
        {{}, 7, "Bytes outside any frame"},
        {0, {}, "start flag missing"},
        {1, {}, "acknowledgement byte missing"},
        {2, {}, "sample frame without a sample packet"},
        {2, {}, ""},
        {{}, 7, "Bytes outside any frame"},
    };
    for (size_t i = 0; i < std::size(wanted); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(frames[i].direction, wanted[i].direction);
        EXPECT_EQ(frames[i].stray_bytes, wanted[i].stray_bytes);
        if (wanted[i].expert.empty()) {
            EXPECT_TRUE(frames[i].experts.empty()) << frames[i].experts.front();
        } else {
            EXPECT_TRUE(has_expert_starting(frames[i], wanted[i].expert))
                << (frames[i].experts.empty() ? "no expert" : frames[i].experts.front());
        }
    }
}

// A packet that ends one frame and carries two more lists all three in its Info column, one
// after the other; the sample packets' own column texts do not show through.
TEST(Dissector, InfoColumnListsEveryFrameOfAPacketSeparately) {
    const std::string path = temporary_capture();
    const Bytes a =
        hub_frame(pelkqelta::NOTE_SAMPLES, pelkqelta::test::rtp_packet(1, 0, 1, Bytes(40)), 0);
    const Bytes b =
        hub_frame(pelkqelta::NOTE_SAMPLES, pelkqelta::test::rtp_packet(2, 0, 1, Bytes(8)), 1);
    const Bytes c = hub_frame(pelkqelta::CMD_HEARTBEAT, {}, 2);
    write_connection(path, {{false, Bytes(a.begin(), a.begin() + 20)},
                            {false, join({Bytes(a.begin() + 20, a.end()), b, c})},
                            {true, join({request_frame(pelkqelta::CMD_HEARTBEAT, {}, 0),
                                         request_frame(pelkqelta::CMD_GET_CONFIG, {}, 1)})}});
    const auto info = info_columns(path);
    // Handshake, the three segments, the closing segments.
    ASSERT_GE(info.size(), 6U);
    EXPECT_EQ(info[4], "< samples, < samples, < heartbeat");
    EXPECT_EQ(info[5], "> heartbeat, > get configuration");
}

// pelkqelta's tables, rewritten on port `port`: every TCP header's 3000 becomes `port`.
void move_hub_port(const std::string& path, uint16_t port) {
    std::FILE* file = std::fopen(path.c_str(), "r+b");
    ASSERT_NE(file, nullptr);
    Bytes bytes;
    uint8_t buffer[65536];
    for (size_t n; (n = std::fread(buffer, 1, sizeof buffer, file)) > 0;)
        bytes.insert(bytes.end(), buffer, buffer + n);
    // Enhanced packet blocks (type 6) of raw IPv4: the packet starts 28 bytes into the block.
    for (size_t at = 0; at + 12 <= bytes.size();) {
        const uint32_t type = bytes[at] | bytes[at + 1] << 8;
        const size_t length = bytes[at + 4] | bytes[at + 5] << 8 | bytes[at + 6] << 16;
        if (type == 6) {
            const size_t tcp = at + 28 + (bytes[at + 28] & 0x0F) * 4U;
            for (const size_t field : {tcp, tcp + 2}) {
                if ((bytes[field] << 8 | bytes[field + 1]) == 3000) {
                    bytes[field] = static_cast<uint8_t>(port >> 8);
                    bytes[field + 1] = static_cast<uint8_t>(port);
                }
            }
        }
        at += length;
    }
    std::rewind(file);
    std::fwrite(bytes.data(), 1, bytes.size(), file);
    std::fclose(file);
}

// On another port the protocol is found by the heuristic once it is turned on, both ways round;
// a connection of another protocol on that port is left alone.
TEST(Dissector, HeuristicFindsTheProtocolOnAnotherPortWhenTurnedOn) {
    const std::string path = temporary_capture();
    {
        CaptureWriter w(path);
        const int hub = w.open_connection(0x7F780105, 45004, 0x7F790105, 1000);
        const Bytes get = request_frame(pelkqelta::CMD_GET_CONFIG, {}, 0);
        const Bytes config = hub_frame(pelkqelta::CMD_GET_CONFIG, kConfigMessage, 0);
        w.write(hub, Direction::to_hub, get.data(), get.size(), 2000);
        w.write(hub, Direction::from_hub, config.data(), config.size(), 2001);
        w.close_connection(hub, 2002);
        const int other = w.open_connection(0x7F780105, 45005, 0x7F790105, 3000);
        const std::string http = "GET / HTTP/1.0\r\n\r\n";
        w.write(other, Direction::to_hub, reinterpret_cast<const uint8_t*>(http.data()),
                http.size(), 3001);
        w.close_connection(other, 3002);
    }
    move_hub_port(path, 4000);
    EXPECT_TRUE(decode_with_tshark(path).empty()); // off by default
    const auto frames = decode_with_tshark(path, {"-o", "pelkqelta.heuristic:TRUE"});
    ASSERT_EQ(frames.size(), 2U);
    expect_frame(frames[0], {true, 0, 0x01, 7, 1}, 0);
    expect_frame(frames[1], {false, 0, 0x01, 26, 1, "pelkwire.Config"}, 1);
}

// The dissector's tables say what the library's command list says, code by code: the names, the
// message each request carries, the requests answered by an acknowledgement, the message each
// answer carries and the notifications.
TEST(Dissector, TablesAreTheCommandList) {
    std::ifstream in(DISSECTOR_PATH);
    std::stringstream text;
    text << in.rdbuf();
    const std::string lua = text.str();
    // The rows `[0xNN] = value` of the table `local NAME = {`.
    auto table = [&](const std::string& name) {
        const size_t begin = lua.find("local " + name + " = {");
        const size_t end = lua.find("}\n", begin);
        EXPECT_NE(begin, std::string::npos) << name;
        std::map<unsigned, std::string> rows;
        if (begin == std::string::npos) return rows;
        const std::string block = lua.substr(begin, end - begin);
        const std::regex row(R"re(\[0x([0-9A-F]{2})\] = "?([^",}\s]+(?: [^",}\s]+)*)"?)re");
        for (auto it = std::sregex_iterator(block.begin(), block.end(), row);
             it != std::sregex_iterator(); ++it)
            rows[static_cast<unsigned>(std::stoul((*it)[1], nullptr, 16))] = (*it)[2];
        return rows;
    };
    std::map<unsigned, std::string> names, carried, acks, answered, notifications;
#define PELK_REQUEST_ROW(constant, code, text, reply, message, answer, ...)                        \
    names[code] = text;                                                                            \
    if (std::string(#message) != "None") carried[code] = #message;                                 \
    if (std::string(#reply) == "Ack") acks[code] = "true";                                         \
    if (std::string(#reply) == "Message") answered[code] = #answer;
    PELKQELTA_REQUESTS(PELK_REQUEST_ROW)
#undef PELK_REQUEST_ROW
#define PELK_NOTIFICATION_ROW(constant, code, text)                                                \
    names[code] = text;                                                                            \
    notifications[code] = "true";
    PELKQELTA_NOTIFICATIONS(PELK_NOTIFICATION_ROW)
#undef PELK_NOTIFICATION_ROW
    // The one notification that carries a settings message.
    answered[pelkqelta::NOTE_SENSOR_ENTRY] = "SensorEntry";

    EXPECT_EQ(table("code_names"), names);
    EXPECT_EQ(table("request_messages"), carried);
    EXPECT_EQ(table("acknowledged"), acks);
    EXPECT_EQ(table("notifications"), notifications);
    // The answers' messages, each a message of the schema.
    std::ifstream schema_file(SCHEMA_PATH);
    std::stringstream schema;
    schema << schema_file.rdbuf();
    const std::map<unsigned, std::string> messages = table("response_messages");
    for (const auto& [code, message] : messages)
        EXPECT_NE(schema.str().find("message " + message + " {"), std::string::npos) << message;
    EXPECT_EQ(messages, answered);
}

} // namespace
} // namespace pelkqelta::test::wireshark
