// Fault injection has the effect each option promises on the library, and bad input from one
// client neither crashes the simulator nor disturbs its other clients.
#include "hub_messages.pb.h"
#include "open_handle.h"
#include "pelkqelta.h"
#include "stream_check.h"
#include "support/hub_process.h"
#include "support/raw_client.h"

#include <cerrno>
#include <chrono>
#include <cstring>
#include <gtest/gtest.h>
#include <iterator>
#include <pb_decode.h>
#include <string>
#include <thread>

using namespace pelkqelta::test::hub;
using namespace pelkqelta::test;

namespace {

using Clock = std::chrono::steady_clock;

// Returned as a std::string so that EXPECT_EQ compares characters and not pointers, and so that
// tests can search the text with rfind.
std::string last_error() {
    return qelta_getlasterror();
}

// Differs from what the hub reports at the start, whose f6 reads "simulated hub", so a set that
// took effect would show in a later get. The strcpy needs room for 8 bytes in f6, the terminator
// included.
Config changed_config() {
    Config config{};
    config.f1 = 9;
    std::strcpy(config.f6, "changed");
    return config;
}

} // namespace

// The two failing calls each wait out the library's 3000 ms, so this test takes at least 6 s. The
// device info call between them uses the same handle, which shows that a timeout does not cost the
// connection. Codes are given with and without 0x, and the error names them as two hex digits
// either way.
TEST(HubFaults, UnansweredCodeTimesOutWithItsTextAndOthersStillWork) {
    HubProcess hub({"--no-answer", "01", "--no-answer", "0xFE"});
    Handle handle(hub.host());
    Config config{};
    EXPECT_FALSE(qelta_get_config(handle.client, &config));
    EXPECT_EQ(last_error(), "timeout: no response to command 01 within 3000 ms");
    DeviceInfo info{};
    EXPECT_TRUE(qelta_get_device_info(handle.client, &info)) << last_error();
    LossStats losses{};
    EXPECT_FALSE(qelta_get_loss_stats(handle.client, &losses));
    EXPECT_EQ(last_error(), "timeout: no response to command FE within 3000 ms");
}

// 400 ms stays well below the 3000 ms after which the library gives up, so the calls must succeed,
// only late.
TEST(HubFaults, DelayedResponsesArriveLate) {
    HubProcess hub({"--delay", "400"});
    Handle handle(hub.host());
    // Taken after the handle has connected, so that the time measured is that of the one call.
    // Only a lower bound is checked, which a slow machine cannot break.
    const auto start = Clock::now();
    Config config{};
    ASSERT_TRUE(qelta_get_config(handle.client, &config)) << last_error();
    EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(400));
    EXPECT_STREQ(config.f6, "simulated hub");
    const Config changed = changed_config();
    EXPECT_TRUE(qelta_set_config(handle.client, &changed)) << last_error();
}

// --refuse leaves the get commands working, and the test depends on that: it reads the
// configuration before and after the refused commands and compares the two byte for byte.
TEST(HubFaults, RefusedCommandsFailAndChangeNothing) {
    HubProcess hub({"--refuse", "--stream", "0:0"});
    Handle handle(hub.host());
    TavroClient* client = handle.client;
    Config before{};
    ASSERT_TRUE(qelta_get_config(client, &before)) << last_error();

    const Config changed = changed_config();
    EXPECT_FALSE(qelta_set_config(client, &changed));
    EXPECT_EQ(last_error(), "(unspecific)");
    const ChannelSelection selection{};
    EXPECT_FALSE(qelta_select_channels(client, &selection));
    EXPECT_FALSE(qelta_jump_to_bootloader(client));
    // Registered before the refused start, and polled for 200 ms after it, so that samples sent in
    // spite of the refusal would be counted. The poll itself must succeed: a refusal does not end
    // the connection.
    StreamCheck samples(0, 0, 1000);
    ASSERT_TRUE(samples.register_on(client));
    EXPECT_FALSE(qelta_start_stop_stream(client, 1));
    ASSERT_TRUE(qelta_poll(client, 200));
    EXPECT_EQ(samples.samples, 0U);

    Config after{};
    ASSERT_TRUE(qelta_get_config(client, &after)) << last_error();
    EXPECT_EQ(std::memcmp(&before, &after, sizeof before), 0);
}

TEST(HubFaults, ChunkedWritesStillCarryEveryFrame) {
    // Runs with the same --rate and --packet-samples as the chunked hub, so that a difference
    // between the two sensor infos cannot come from those options.
    HubProcess plain({"--rate", "20000", "--packet-samples", "25"});
    HubProcess chunked({"--chunk", "3", "--stream", "4:1", "--samples", "200", "--rate", "20000",
                        "--packet-samples", "25"});
    Handle reference(plain.host());
    Handle handle(chunked.host());
    SensorInfo expected{};
    SensorInfo got{};
    ASSERT_TRUE(qelta_get_sensor_info(reference.client, &expected)) << last_error();
    ASSERT_TRUE(qelta_get_sensor_info(handle.client, &got)) << last_error();
    EXPECT_EQ(std::memcmp(&expected, &got, sizeof got), 0);

    // 200 samples at 25 to a packet are 8 packets, each reaching the library from writes of at
    // most 3 bytes. A piece lost or joined wrongly would show as a missing sample or a mismatch.
    StreamCheck samples(4, 1, 20000);
    ASSERT_TRUE(samples.register_on(handle.client));
    ASSERT_TRUE(qelta_start_stop_stream(handle.client, 1)) << last_error();
    // The deadline only keeps the loop from running forever; if it passes, the count check below
    // reports how many samples came.
    const auto deadline = Clock::now() + std::chrono::seconds(10);
    while (samples.samples < 200 && Clock::now() < deadline) {
        ASSERT_TRUE(qelta_poll(handle.client, 20)) << last_error();
    }
    EXPECT_EQ(samples.samples, 200U);
    EXPECT_EQ(samples.mismatches, 0U);

    // With a pause between the pieces a reader sees each piece on its own.
    HubProcess paused({"--chunk", "5", "--chunk-pause", "10"});
    // The answer's 99 bytes go out as 19 pieces of 5 and one of 4. Without the pause TCP may merge
    // pieces into one read, and the limit on the largest read would not hold.
    RawClient raw(paused.host());
    raw.send_request(0xD7);
    const auto info = raw.next_frame();
    ASSERT_TRUE(info.has_value());
    EXPECT_EQ(info->size(), 99U);
    EXPECT_LE(raw.largest_read(), 5U);
}

// Frames are counted for each connection on its own: the library's handle uses up its three, and
// the raw client that follows still gets three.
TEST(HubFaults, ConnectionEndsAfterTheGivenNumberOfFrames) {
    struct Case {
        const char* option;
        const char* logged;
        int end_error; // what a raw reader sees after the frames
    };
    const Case cases[] = {
        {"--close-after", ": closed after 3 frames", 0},
        {"--reset-after", ": reset after 3 frames", ECONNRESET},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.option);
        HubProcess hub({c.option, "3"});
        {
            Handle handle(hub.host());
            DeviceInfo info{};
            Config config{};
            EXPECT_TRUE(qelta_get_device_info(handle.client, &info)) << last_error();
            EXPECT_TRUE(qelta_get_config(handle.client, &config)) << last_error();
            EXPECT_TRUE(qelta_get_config(handle.client, &config)) << last_error();
            // The fourth call must fail because the connection ended, not by waiting for an
            // answer. rfind with position 0 matches only at the start, so npos means that the text
            // does not begin with "timeout".
            EXPECT_FALSE(qelta_get_config(handle.client, &config));
            EXPECT_EQ(last_error().rfind("timeout", 0), std::string::npos) << last_error();
            EXPECT_TRUE(hub.wait_for_log(c.logged)) << hub.log();
        }
        // Every frame before the end arrives whole, then the connection ends as asked. Only
        // that connection ends; the hub serves the next one.
        RawClient raw(hub.host());
        raw.send_request(0xCA);
        raw.send_request(0xCA);
        raw.send_request(0xD7);
        EXPECT_TRUE(raw.next_frame().has_value());
        EXPECT_TRUE(raw.next_frame().has_value());
        const auto last = raw.next_frame();
        ASSERT_TRUE(last.has_value());
        EXPECT_EQ(last->size(), 99U);
        EXPECT_TRUE(raw.wait_for_end());
        EXPECT_EQ(raw.end_error(), c.end_error);
    }
}

TEST(HubFaults, MalformedNotificationFailsTheCallThatReadsIt) {
    struct Case {
        const char* what;
        uint8_t code;
    };
    for (const Case c : {Case{"sensor-entry", 0x16}, Case{"record-list", 0x17}}) {
        SCOPED_TRACE(c.what);
        HubProcess hub({"--malformed-note", c.what});
        Handle handle(hub.host());
        Config config{};
        // A pattern that is neither zero nor a likely answer, so that even a partial write to the
        // output by the failing call is noticed.
        std::memset(&config, 0x5A, sizeof config);
        const Config untouched = config;
        EXPECT_FALSE(qelta_get_config(handle.client, &config));
        EXPECT_EQ(last_error(), "(unspecific)");
        EXPECT_EQ(std::memcmp(&config, &untouched, sizeof config), 0);

        // The notification comes right before each response, and the hub stays up.
        RawClient raw(hub.host());
        raw.send_request(0xD7);
        const auto note = raw.next_frame();
        const auto response = raw.next_frame();
        ASSERT_TRUE(note.has_value() && response.has_value());
        EXPECT_EQ((*note)[3], c.code);
        EXPECT_EQ((*response)[3], 0xD7);
        EXPECT_EQ(response->size(), 99U);
    }
}

// The library must accept the notifications while it polls and while it waits for an answer; the
// raw client then checks their bytes. The sensor info read through the library is the reference
// for the entries.
TEST(HubFaults, PeriodicNotificationsAreWellFormedAndAccepted) {
    HubProcess hub({"--sensor-entry-every", "20", "--record-list-every", "30"});
    Handle handle(hub.host());
    ASSERT_TRUE(qelta_poll(handle.client, 300)) << last_error();
    SensorInfo sensors{};
    ASSERT_TRUE(qelta_get_sensor_info(handle.client, &sensors)) << last_error();

    RawClient raw(hub.host());
    int entries = 0;
    int lists = 0;
    while (entries < 4 || lists < 2) {
        const auto frame = raw.next_frame();
        ASSERT_TRUE(frame.has_value());
        const uint8_t* payload = frame->data() + 7;
        const size_t length = frame->size() - 7;
        if ((*frame)[3] == 0x16) {
            // Each entry is one of the sensor information's entries, in turn.
            pelkwire_SensorEntry entry{};
            pb_istream_t stream = pb_istream_from_buffer(payload, length);
            ASSERT_TRUE(pb_decode(&stream, pelkwire_SensorEntry_fields, &entry));
            // The turn starts at the first entry on this new connection and wraps around: with 3
            // entries, the fourth notification would carry entry 0 again.
            const SensorEntry& expected = sensors.entries[entries % sensors.entries_count];
            EXPECT_EQ(std::memcmp(&entry, &expected, sizeof expected), 0);
            ++entries;
        } else {
            ASSERT_EQ((*frame)[3], 0x17);
            size_t at = 0;
            while (at < length) {
                ASSERT_GE(length - at, 4U);
                // A record is a 4-byte head, whose second byte counts the 16-byte items after it:
                // a count of 2 takes 4 + 32 = 36 bytes. A count too large carries `at` past the
                // length, which ends the loop and fails the check after it.
                at += 4 + 16 * size_t{payload[at + 1]};
            }
            EXPECT_EQ(at, length) << "records do not fill the payload";
            ++lists;
        }
    }
}

TEST(HubRobustness, BadInputFromOneClientDisturbsNeitherItNorOthers) {
    // 2000 samples at 10000 a second are sent in about 0.2 s. The streaming handle is not polled
    // while the bad input goes in, so its samples have to wait and still arrive complete.
    HubProcess hub(
        {"--stream", "1:2", "--samples", "2000", "--rate", "10000", "--packet-samples", "20"});
    Handle streaming(hub.host());
    StreamCheck samples(1, 2, 10000);
    ASSERT_TRUE(samples.register_on(streaming.client));
    ASSERT_TRUE(qelta_start_stop_stream(streaming.client, 1)) << last_error();

    // Byte 6 of the header is the check value; flipping one bit makes it wrong and leaves the rest
    // of the frame valid.
    Bytes bad_check = request_frame(0x01);
    bad_check[6] ^= 0x01;
    // Bytes 4 and 5 hold the length, high byte first and header included: 0x0800 is 2048. The
    // frame is filled up to that size so that the next heartbeat starts right behind it.
    Bytes oversized = {0xAA, 0x01, 0x00, 0x02, 0x08, 0x00, 0x00};
    oversized.resize(2048, 0x00);
    struct Case {
        const char* name;
        Bytes bytes;
        const char* logged;
    };
    const Case cases[] = {
        {"garbage", {'h', 'e', 'l', 'l', 'o', 0xAA, 0x02}, "skipped 7 bytes"},
        {"length below the header", {0xAA, 0x01, 0x00, 0x01, 0x00, 0x05, 0x00}, "length 5"},
        {"oversized frame", oversized, "length 2048"},
        {"wrong check value", bad_check, "check value"},
        {"unknown code", request_frame(0x42), "unknown command 42"},
        {"notification code", request_frame(0x15, {1, 2, 3}), "unknown command 15"},
        // Claims 64 bytes and never completes: dropped after a while, the heartbeat behind it
        // is found again.
        {"stalled frame", {0xAA, 0x01, 0x00, 0x02, 0x00, 0x40, 0x00}, "incomplete frame"},
    };
    RawClient raw(hub.host());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        raw.send_bytes(c.bytes);
        raw.send_request(0xCA);
        // Answers come in order, so a reply to the bad bytes would be read here in place of the
        // heartbeat's and fail the code check.
        const auto answer = raw.next_frame();
        ASSERT_TRUE(answer.has_value());
        EXPECT_EQ((*answer)[3], 0xCA) << "only the heartbeat is answered";
        EXPECT_TRUE(hub.wait_for_log(c.logged)) << hub.log();
    }

    // A set whose payload does not decode is refused, and changes nothing.
    raw.send_request(0x02, {0x08});
    // In protobuf, the payload 0x08 is the tag of field 1 as a varint with the value missing, so
    // decoding runs out of input.
    const auto refusal = raw.next_frame();
    ASSERT_TRUE(refusal.has_value());
    // The response carries the request's sequence number: one heartbeat per case came before.
    const auto sequence = static_cast<uint8_t>(std::size(cases));
    // The length 8 is the 7-byte header and one payload byte. Byte 6, the check value, is compared
    // with itself and so left out of the test.
    EXPECT_EQ(*refusal, (Bytes{0x55, 0x10, sequence, 0x02, 0x00, 0x08, (*refusal)[6], 0x15}));
    Config config{};
    ASSERT_TRUE(qelta_get_config(streaming.client, &config)) << last_error();
    EXPECT_STREQ(config.f6, "simulated hub");

    // A client that leaves in the middle of a frame, and one that resets with samples unread.
    {
        // The header claims 0x20 = 32 bytes, but only 8 are sent before the destructor ends the
        // connection.
        RawClient leaving(hub.host());
        leaving.send_bytes({0xAA, 0x01, 0x00, 0x02, 0x00, 0x20, 0x00, 0x08});
    }
    {
        RawClient vanishing(hub.host());
        vanishing.send_request(0x14, {0x01});
        // At 10000 samples a second, 50 ms leave time for some 500 samples to be sent to this
        // client, which reads none of them.
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        vanishing.close_abruptly();
    }

    const auto deadline = Clock::now() + std::chrono::seconds(10);
    while (samples.samples < 2000 && Clock::now() < deadline) {
        ASSERT_TRUE(qelta_poll(streaming.client, 20)) << last_error();
    }
    // Polls on after the last expected sample, so that a surplus or repeated one would push the
    // count past 2000.
    ASSERT_TRUE(qelta_poll(streaming.client, 100));
    EXPECT_EQ(samples.samples, 2000U);
    EXPECT_EQ(samples.mismatches, 0U);
    EXPECT_TRUE(hub.running());
    const Outcome result = hub.stop(SIGTERM);
    EXPECT_EQ(result.status, 0) << result.err;
}
