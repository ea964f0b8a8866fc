// The dissector checked field by field through tshark, on captures written with the capture
// writer: every kind of payload, frames split across segments and packed into one, and the
// damage it must flag (bad check values, bytes outside frames, impossible lengths).
#include "capture_file.h"
#include "link/commands.h"
#include "link/frame_format.h"
#include "support/hub_frames.h"
#include "tshark_frames.h"

#include <fstream>
#include <gtest/gtest.h>
#include <map>
#include <regex>
#include <sstream>
#include <unistd.h>

namespace wiresharktest {
namespace {

using pelkqelta::capture::CaptureWriter;
using pelkqelta::capture::Direction;
using pelktest::Bytes;
using pelktest::hub_frame;
using pelktest::join;

using pelktest::request_frame;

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
    const Bytes samples =
        hub_frame(pelkqelta::NOTE_SAMPLES, pelktest::rtp_packet(41, 2000, 6, Bytes(16, 0x11)), 3);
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
    const Bytes first =
        hub_frame(pelkqelta::NOTE_SAMPLES, pelktest::rtp_packet(1, 0, 1, Bytes(800, 0x33)), 0);
    const Bytes second =
        hub_frame(pelkqelta::NOTE_SAMPLES, pelktest::rtp_packet(2, 100, 1, Bytes(800, 0x44)), 1);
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

// The dissector names the codes as the library's command list does, every one of them.
TEST(Dissector, CodeNamesAreTheCommandList) {
    std::ifstream in(DISSECTOR_PATH);
    std::stringstream text;
    text << in.rdbuf();
    const std::string lua = text.str();
    const size_t begin = lua.find("local code_names = {");
    const size_t end = lua.find("\n}", begin);
    ASSERT_NE(begin, std::string::npos);
    const std::string block = lua.substr(begin, end - begin);
    std::map<unsigned, std::string> names;
    const std::regex row(R"re(\[0x([0-9A-F]{2})\] = "([^"]+)")re");
    for (auto it = std::sregex_iterator(block.begin(), block.end(), row);
         it != std::sregex_iterator(); ++it)
        names[static_cast<unsigned>(std::stoul((*it)[1], nullptr, 16))] = (*it)[2];
    std::map<unsigned, std::string> commands;
    for (const auto& command : pelkqelta::kCommands)
        commands[command.code] = command.name;
    EXPECT_EQ(names, commands);
}

} // namespace
} // namespace wiresharktest
