// A hub that sends garbage, lies about lengths and counts, floods, answers what nobody asked,
// cuts frames short and resets connections. After each of these the client either still works
// (a following call succeeds) or has failed cleanly (false with a text), and every descriptor
// it opened is closed again. Leaks are found by LeakSanitizer in the sanitizer build.
#include "link/commands.h"
#include "link/frame_format.h"
#include "pelkqelta.h"
#include "stream_recorder.h"
#include "support/scripted_hub.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <gtest/gtest.h>
#include <random>
#include <string>
#include <thread>

using namespace pelkqelta::test;
using namespace pelkqelta;
using namespace std::chrono_literals;

namespace {

std::string last_error() {
    return qelta_getlasterror();
}

Bytes device_record(uint8_t first) {
    Bytes record(sizeof(DeviceInfo));
    for (size_t i = 0; i < record.size(); ++i)
        record[i] = static_cast<uint8_t>(first + i);
    return record;
}

// Config with f1 = value (field 1, varint).
Bytes config_payload(uint8_t value) {
    return {0x08, value};
}

// The number of the most recent tagged packet a stream was handed, 0 if none.
uint32_t last_tag(const StreamRecord& record) {
    return record.tags.empty() ? 0 : record.tags.back();
}

// A marker frame for SSRC 2 whose bytes after the start bytes hold neither start byte, so that
// a frame cut off in the middle of it cannot start a bogus frame with its remains.
Bytes clean_marker(uint32_t& tag) {
    for (tag = 0xC0FFEE00;; ++tag) {
        const Bytes frame = tagged_samples_frame(2, tag, 8);
        if (std::none_of(frame.begin() + 2, frame.end(),
                         [](uint8_t b) { return b == 0x55 || b == 0x10; })) {
            return frame;
        }
    }
}

class HostileHub : public ::testing::Test {
  protected:
    void SetUp() override {
        descriptors_before = open_descriptor_count();
        marker = clean_marker(marker_tag);
    }

    void TearDown() override {
        if (client != nullptr) qelta_close(client);
        // The hub closes its end of a connection when it sees the client's close, on its own
        // thread; give it a moment.
        for (int i = 0; i < 200 && open_descriptor_count() != descriptors_before; ++i) {
            std::this_thread::sleep_for(10ms);
        }
        EXPECT_EQ(open_descriptor_count(), descriptors_before);
    }

    // A client of its own, for the tests that open one after another.
    TavroClient* open() {
        TavroClient* opened = qelta_open(hub.host());
        EXPECT_NE(opened, nullptr) << last_error();
        return opened;
    }

    // The test's one client, closed by TearDown: opened, taken in by the hub, and with stream
    // 0:1 recording the markers (see read_through_marker).
    void connect() {
        client = open();
        ASSERT_NE(client, nullptr);
        ASSERT_TRUE(hub.wait_for_connections(1));
        ASSERT_TRUE(record_stream(client, 0, 1, markers));
    }

    // Sends `bytes`, then a marker, and polls the client until the marker has arrived (false
    // after 5 s): everything before it has then been read. Failed polls add to `failures`.
    bool read_through_marker(const Bytes& bytes, int& failures) {
        const size_t seen = markers.tags.size();
        hub.send(join({bytes, marker}));
        return poll_until(
            client, [&] { return markers.tags.size() > seen; }, 5s, &failures);
    }

    // A get call answered well: the library is still usable.
    void expect_device_info_works(TavroClient* asked, uint8_t first = 1) {
        hub.reply_to(CMD_GET_DEVICE_INFO, hub_frame(CMD_GET_DEVICE_INFO, device_record(first)));
        DeviceInfo info{};
        ASSERT_TRUE(qelta_get_device_info(asked, &info)) << last_error();
        const Bytes expected = device_record(first);
        EXPECT_EQ(Bytes(info.bytes, info.bytes + sizeof info.bytes), expected);
    }

    // Polls until `done` holds, at most `limit`. Every failed poll must carry a text; their
    // number is returned through `failures`.
    bool poll_until(TavroClient* polled, const std::function<bool()>& done,
                    std::chrono::milliseconds limit, int* failures = nullptr) {
        const auto end = std::chrono::steady_clock::now() + limit;
        while (!done()) {
            if (std::chrono::steady_clock::now() > end) return false;
            if (!qelta_poll(polled, 10)) {
                EXPECT_EQ(last_error(), "(unspecific)");
                if (failures != nullptr) ++*failures;
            }
        }
        return true;
    }

    ScriptedHub hub;
    size_t descriptors_before = 0;
    TavroClient* client = nullptr; // see connect()
    uint32_t marker_tag = 0;
    Bytes marker;         // a frame of stream 0:1 (SSRC 2), see clean_marker
    StreamRecord markers; // what stream 0:1 of `client` was handed
};

// Bytes a broken hub might send: noise, stray start bytes, headers whose length does not match
// what follows, and well-formed frames of every kind.
Bytes garbage(uint32_t seed, size_t size) {
    static const uint8_t codes[] = {0x00, 0x01, 0x02, 0x03, 0x06, 0x14, 0x15, 0x16, 0x17,
                                    0x20, 0xCA, 0xD7, 0xD8, 0xE1, 0xF4, 0xFE, 0xFF};
    std::mt19937 random(seed);
    const auto next = [&](uint32_t bound) { return static_cast<uint32_t>(random() % bound); };
    Bytes bytes;
    while (bytes.size() < size) {
        const uint8_t code = codes[next(sizeof codes)];
        switch (next(4)) {
        case 0:
            for (uint32_t n = next(64); n > 0; --n)
                bytes.push_back(static_cast<uint8_t>(random()));
            break;
        case 1:
            bytes.push_back(0x55);
            if (next(2) == 0) bytes.push_back(0x10);
            break;
        case 2: {
            const auto claimed = static_cast<uint16_t>(next(4) != 0 ? next(300) : next(65536));
            Bytes payload(next(320));
            for (uint8_t& b : payload)
                b = static_cast<uint8_t>(random());
            const Bytes frame = hub_frame_with_length(code, claimed, payload);
            bytes.insert(bytes.end(), frame.begin(), frame.end());
            break;
        }
        default: {
            Bytes payload(next(100));
            for (uint8_t& b : payload)
                b = static_cast<uint8_t>(random());
            const Bytes frame = hub_frame(code, payload);
            bytes.insert(bytes.end(), frame.begin(), frame.end());
            break;
        }
        }
    }
    return bytes;
}

} // namespace

TEST_F(HostileHub, RandomGarbageLeavesTheClientUsable) {
    // A frame begun in the garbage ends within 65535 bytes; 0x55 bytes keep the receiver
    // waiting for a start without a line of output. The marker comes twice, each after a
    // filler; either one shows that the stream is back in step. The heartbeat's own
    // response comes last (unless the garbage held one), so no later call waits for it.
    const Bytes filler(kMaxFrameSize, 0x55);
    int failed_polls = 0;
    for (uint32_t seed = 1; seed <= 16; ++seed) {
        SCOPED_TRACE("seed " + std::to_string(seed));
        TavroClient* each = open();
        ASSERT_NE(each, nullptr);
        StreamRecord arrived, samples;
        ASSERT_TRUE(record_stream(each, 0, 1, arrived));
        ASSERT_TRUE(record_stream(each, 1, 0, samples));
        hub.reply_to(CMD_HEARTBEAT, Reply{join({garbage(seed, 16384), filler, marker, filler,
                                                marker, hub_frame(CMD_HEARTBEAT)}),
                                          1500});
        ASSERT_TRUE(qelta_send_heartbeat(each)) << last_error();
        EXPECT_TRUE(poll_until(
            each, [&] { return last_tag(arrived) == marker_tag; }, 10s, &failed_polls));
        expect_device_info_works(each, static_cast<uint8_t>(seed));
        qelta_close(each);
    }
    std::printf("garbage: 16 seeds, %d polls failed cleanly on malformed frames\n", failed_polls);
}

TEST_F(HostileHub, EveryFrameLengthInTheHeader) {
    ASSERT_NO_FATAL_FAILURE(connect());
    StreamRecord record; // kind 1, index 0: SSRC 5, 4-byte samples
    ASSERT_TRUE(record_stream(client, 1, 0, record));

    // One stream of frames of every length 0 to 65535, each followed by as many bytes as its
    // header claims. Lengths below 7 are headers alone, dropped; their check byte is 0x55,
    // which starts the search for the next frame silently. Lengths 7 to 18 carry less than an
    // RTP header; from 19 on each carries one packet whose first sample holds its length.
    std::atomic<bool> sent{false};
    std::thread producer([&] {
        Bytes batch;
        batch.reserve(8 << 20);
        for (uint32_t length = 0; length <= kMaxFrameSize; ++length) {
            const uint8_t header[] = {0x55,
                                      0x10,
                                      0x00,
                                      NOTE_SAMPLES,
                                      static_cast<uint8_t>(length >> 8),
                                      static_cast<uint8_t>(length),
                                      0x55};
            batch.insert(batch.end(), header, header + sizeof header);
            if (length > 7) {
                Bytes packet = rtp_packet(static_cast<uint16_t>(length), length, 5, {});
                packet.resize(length - 7, static_cast<uint8_t>(length));
                for (size_t i = 0; i < 4 && 12 + i < packet.size(); ++i) {
                    packet[12 + i] = static_cast<uint8_t>(length >> (24 - 8 * i));
                }
                batch.insert(batch.end(), packet.begin(), packet.end());
            }
            if (batch.size() > (4 << 20) || length == kMaxFrameSize) {
                hub.send(batch);
                batch.clear();
            }
        }
        sent = true;
    });
    const bool all_arrived = poll_until(
        client, [&] { return last_tag(record) == kMaxFrameSize; }, 120s);
    producer.join();
    ASSERT_TRUE(sent);
    EXPECT_TRUE(all_arrived);

    // Lengths 19 to 22 carry no whole sample; from 23 on, every packet is tagged.
    uint64_t samples = 0;
    for (uint32_t length = 19; length <= kMaxFrameSize; ++length)
        samples += (length - 19) / 4;
    EXPECT_EQ(record.packets, kMaxFrameSize - 19 + 1);
    EXPECT_EQ(record.samples, samples);
    EXPECT_EQ(record.damaged, 0U);
    ASSERT_EQ(record.tags.size(), kMaxFrameSize - 23 + 1);
    for (size_t i = 0; i < record.tags.size(); ++i) {
        ASSERT_EQ(record.tags[i], 23 + i) << "packet " << i;
    }
    expect_device_info_works(client);
}

namespace {

struct TruncatedCase {
    const char* name;
    uint8_t code;
    Bytes response;
    std::function<bool(TavroClient*)> call;
};

} // namespace

TEST_F(HostileHub, TruncatedFrameThenCloseFailsCleanly) {
    const TruncatedCase cases[] = {
        {"device info", CMD_GET_DEVICE_INFO, hub_frame(CMD_GET_DEVICE_INFO, device_record(1)),
         [](TavroClient* c) {
             DeviceInfo info{};
             return qelta_get_device_info(c, &info);
         }},
        {"config", CMD_GET_CONFIG, hub_frame(CMD_GET_CONFIG, config_payload(5)),
         [](TavroClient* c) {
             Config config{};
             return qelta_get_config(c, &config);
         }},
        {"sensor info", CMD_GET_SENSOR_INFO,
         hub_frame(CMD_GET_SENSOR_INFO, {0x0A, 0x04, 0x08, 0x01, 0x10, 0x02}),
         [](TavroClient* c) {
             SensorInfo info{};
             return qelta_get_sensor_info(c, &info);
         }},
        {"acknowledgement", CMD_START_STOP_STREAM, hub_frame(CMD_START_STOP_STREAM, {0x06}),
         [](TavroClient* c) { return qelta_start_stop_stream(c, 1); }},
    };
    int tried = 0;
    for (const TruncatedCase& test : cases) {
        for (size_t cut = 0; cut < test.response.size(); ++cut) {
            SCOPED_TRACE(std::string(test.name) + " cut after " + std::to_string(cut) + " bytes");
            TavroClient* each = open();
            ASSERT_NE(each, nullptr);
            hub.reply_to(test.code,
                         Reply{Bytes(test.response.begin(),
                                     test.response.begin() + static_cast<std::ptrdiff_t>(cut)),
                               0, 0ms, Then::close});
            EXPECT_FALSE(test.call(each));
            EXPECT_EQ(last_error(), "(unspecific)");
            // The connection is gone: the next call fails at once, with a text.
            const auto start = std::chrono::steady_clock::now();
            EXPECT_FALSE(test.call(each));
            EXPECT_FALSE(last_error().empty());
            EXPECT_LT(std::chrono::steady_clock::now() - start, 1s) << last_error();
            qelta_close(each);
            ++tried;
        }
    }
    std::printf("truncated frames: %d cuts tried\n", tried);
}

TEST_F(HostileHub, NotificationFloodDuringAGet) {
    ASSERT_NO_FATAL_FAILURE(connect());
    StreamRecord four_byte, sixteen_byte;
    ASSERT_TRUE(record_stream(client, 1, 0, four_byte));    // SSRC 5
    ASSERT_TRUE(record_stream(client, 4, 3, sixteen_byte)); // SSRC 20

    constexpr uint32_t kRounds = 6000;
    Bytes flood;
    for (uint32_t i = 1; i <= kRounds; ++i) {
        const Bytes frames = join({
            tagged_samples_frame(5, i, 4 * 5), tagged_samples_frame(20, i, 16 * 2 + 3),
            tagged_samples_frame(29, i, 8), // nobody's stream
            hub_frame(NOTE_RECORD_LIST, {0x01, 0x01, 0x00, 0x00, 1,  2,  3,  4,  5, 6, 7,
                                         8,    9,    10,   11,   12, 13, 14, 15, 16}), // one record
            hub_frame(NOTE_SENSOR_ENTRY, {0x08, static_cast<uint8_t>(i & 0x7F)}),      // f1 = i
        });
        flood.insert(flood.end(), frames.begin(), frames.end());
    }
    const Bytes response = hub_frame(CMD_GET_DEVICE_INFO, device_record(7));
    flood.insert(flood.end(), response.begin(), response.end());
    hub.reply_to(CMD_GET_DEVICE_INFO, Reply{flood, 4096});

    DeviceInfo info{};
    ASSERT_TRUE(qelta_get_device_info(client, &info)) << last_error();
    EXPECT_EQ(Bytes(info.bytes, info.bytes + sizeof info.bytes), device_record(7));
    for (const StreamRecord* record : {&four_byte, &sixteen_byte}) {
        EXPECT_EQ(record->packets, kRounds);
        EXPECT_EQ(record->damaged, 0U);
        ASSERT_EQ(record->tags.size(), kRounds);
        for (uint32_t i = 0; i < kRounds; ++i)
            ASSERT_EQ(record->tags[i], i + 1);
    }
    EXPECT_EQ(four_byte.samples, 5U * kRounds);
    EXPECT_EQ(sixteen_byte.samples, 2U * kRounds);
    std::printf("flood: %u notifications (%zu bytes) during one get\n", kRounds * 5, flood.size());
    expect_device_info_works(client);
}

namespace {

// A record list of (identifier, count) headers, each followed by `elements` 16-byte elements.
Bytes records(std::initializer_list<std::pair<uint8_t, int>> list, int extra = 0) {
    Bytes payload;
    for (const auto& [count, elements] : list) {
        payload.insert(payload.end(), {0x42, count, 0x00, 0x00});
        payload.insert(payload.end(), static_cast<size_t>(16 * elements), 0xEE);
    }
    payload.insert(payload.end(), static_cast<size_t>(extra), 0x01);
    return payload;
}

Bytes without_last(Bytes bytes) {
    bytes.pop_back();
    return bytes;
}

struct ListCase {
    const char* name;
    Bytes payload;
    bool valid;
};

struct PacketCase {
    const char* name;
    int kind; // index 0: SSRC kind * 4 + 1
    Bytes packet;
    uint32_t packets; // callbacks expected
    uint32_t samples;
};

Bytes packet_with_first_byte(uint8_t first, uint32_t ssrc, size_t sample_bytes) {
    Bytes packet = rtp_packet(1, 1, ssrc, Bytes(sample_bytes, 0x33));
    packet[0] = first;
    return packet;
}

} // namespace

TEST_F(HostileHub, RecordListsAndPacketsWithInconsistentCounts) {
    ASSERT_NO_FATAL_FAILURE(connect());

    const ListCase lists[] = {
        {"empty list", {}, true},
        {"count 0", records({{0, 0}}), true},
        {"count 1, exact", records({{1, 1}}), true},
        {"count 255, exact", records({{255, 255}}), true},
        {"count 1, one byte short", without_last(records({{1, 1}})), false},
        {"count 1, one byte over", records({{1, 1}}, 1), false},
        {"count 2, one element", records({{2, 1}}), false},
        {"count 255, no elements", records({{255, 0}}), false},
        {"one byte", {0x01}, false},
        {"three bytes", {0x01, 0x00, 0x00}, false},
        {"good record, then a cut one", records({{1, 1}, {3, 2}}), false},
        {"good records, then a lone header byte", records({{0, 0}, {1, 1}}, 1), false},
    };
    int hostile = 0;
    for (const ListCase& test : lists) {
        SCOPED_TRACE(test.name);
        ++hostile;
        if (test.valid) {
            int failures = 0;
            EXPECT_TRUE(read_through_marker(hub_frame(NOTE_RECORD_LIST, test.payload), failures));
            EXPECT_EQ(failures, 0);
        } else {
            hub.send(hub_frame(NOTE_RECORD_LIST, test.payload));
            int failures = 0;
            EXPECT_TRUE(poll_until(
                client, [&] { return failures > 0; }, 5s, &failures));
        }
    }

    const PacketCase packets[] = {
        {"12-byte header, no samples", 1, rtp_packet(1, 1, 5, {}), 1, 0},
        {"4-byte stream, 13 sample bytes", 1, rtp_packet(1, 1, 5, Bytes(13, 0x33)), 1, 3},
        {"16-byte stream, 31 sample bytes", 4, rtp_packet(1, 1, 17, Bytes(31, 0x33)), 1, 1},
        {"CSRC count 15 announced", 0, packet_with_first_byte(0x8F, 1, 8 * 4), 1, 4},
        {"extension announced", 0, packet_with_first_byte(0x90, 1, 8 * 2), 1, 2},
        {"padding announced", 0, packet_with_first_byte(0xA0, 1, 8 * 3 + 7), 1, 3},
        {"11 bytes: no room for the SSRC", 0, Bytes(11, 0x00), 0, 0},
        {"empty packet", 0, {}, 0, 0},
        {"SSRC 0", 0, rtp_packet(1, 1, 0, Bytes(8, 0)), 0, 0},
        {"SSRC 29", 0, rtp_packet(1, 1, 29, Bytes(8, 0)), 0, 0},
        {"SSRC 0xFFFFFFFF", 0, rtp_packet(1, 1, 0xFFFFFFFF, Bytes(8, 0)), 0, 0},
    };
    for (const PacketCase& test : packets) {
        SCOPED_TRACE(test.name);
        ++hostile;
        StreamRecord record;
        ASSERT_TRUE(record_stream(client, test.kind, 0, record));
        int failures = 0;
        EXPECT_TRUE(read_through_marker(hub_frame(NOTE_SAMPLES, test.packet), failures));
        EXPECT_EQ(failures, 0);
        EXPECT_EQ(record.packets, test.packets);
        EXPECT_EQ(record.samples, test.samples);
        ASSERT_TRUE(qelta_clear_sample_callback(client, test.kind, 0));
    }
    std::printf("inconsistent counts: %d cases\n", hostile);
    expect_device_info_works(client);
}

TEST_F(HostileHub, ResponsesForCodesNobodyAskedForAreIgnored) {
    ASSERT_NO_FATAL_FAILURE(connect());

    // Every code but the three notifications, each with a payload its handler would take.
    Bytes unasked;
    int codes = 0;
    for (int code = 0; code < 256; ++code) {
        if (code >= NOTE_SAMPLES && code <= NOTE_RECORD_LIST) continue;
        const auto c = static_cast<uint8_t>(code);
        const Bytes payload = c == CMD_GET_DEVICE_INFO ? device_record(0x80)
                              : c == CMD_GET_CONFIG    ? config_payload(5)
                                                       : Bytes{kAcknowledged};
        const Bytes frame = hub_frame(c, payload);
        unasked.insert(unasked.end(), frame.begin(), frame.end());
        ++codes;
    }
    int failures = 0;
    EXPECT_TRUE(read_through_marker(unasked, failures));
    EXPECT_EQ(failures, 0);

    // None of them was kept for a later call.
    hub.reply_to(CMD_GET_CONFIG, hub_frame(CMD_GET_CONFIG, config_payload(9)));
    Config config{};
    ASSERT_TRUE(qelta_get_config(client, &config)) << last_error();
    EXPECT_EQ(config.f1, 9);
    expect_device_info_works(client, 3);

    // A response of another code and a second response of the same code arrive around the
    // awaited one: the call takes its own, and the next call gets the next response.
    hub.reply_to(CMD_GET_DEVICE_INFO, join({hub_frame(CMD_GET_CONFIG, config_payload(5)),
                                            hub_frame(CMD_GET_DEVICE_INFO, device_record(10)),
                                            hub_frame(CMD_GET_DEVICE_INFO, device_record(20))}));
    DeviceInfo info{};
    ASSERT_TRUE(qelta_get_device_info(client, &info)) << last_error();
    EXPECT_EQ(Bytes(info.bytes, info.bytes + sizeof info.bytes), device_record(10));
    expect_device_info_works(client, 30);
    std::printf("unasked responses: %d codes\n", codes);
}

TEST_F(HostileHub, LateResponseAfterATimeoutWritesNothing) {
    ASSERT_NO_FATAL_FAILURE(connect());
    Config config{};
    config.f1 = 77;
    EXPECT_FALSE(qelta_get_config(client, &config)); // the hub does not answer
    EXPECT_EQ(last_error(), "timeout: no response to command 01 within 3000 ms");
    // The answer comes late, during the next call.
    hub.reply_to(CMD_GET_DEVICE_INFO, join({hub_frame(CMD_GET_CONFIG, config_payload(5)),
                                            hub_frame(CMD_GET_DEVICE_INFO, device_record(4))}));
    DeviceInfo info{};
    ASSERT_TRUE(qelta_get_device_info(client, &info)) << last_error();
    EXPECT_EQ(Bytes(info.bytes, info.bytes + sizeof info.bytes), device_record(4));
    EXPECT_EQ(config.f1, 77);
    expect_device_info_works(client);
}

TEST_F(HostileHub, ResetInTheMiddleOfAFrameFailsCleanly) {
    const std::string reset_text = std::string("recv: ") + std::strerror(ECONNRESET);
    const Bytes response = hub_frame(CMD_GET_DEVICE_INFO, device_record(1));
    int tried = 0;
    for (const size_t cut : {size_t{0}, size_t{1}, size_t{2}, size_t{5}, size_t{6}, size_t{7},
                             size_t{8}, size_t{50}, size_t{98}}) {
        SCOPED_TRACE("reset after " + std::to_string(cut) + " bytes");
        TavroClient* each = open();
        ASSERT_NE(each, nullptr);
        hub.reply_to(
            CMD_GET_DEVICE_INFO,
            Reply{Bytes(response.begin(), response.begin() + static_cast<std::ptrdiff_t>(cut)), 0,
                  0ms, Then::reset});
        DeviceInfo info{};
        EXPECT_FALSE(qelta_get_device_info(each, &info));
        const std::string first = last_error();
        EXPECT_TRUE(first == reset_text || first == "(unspecific)") << first;
        EXPECT_FALSE(qelta_get_device_info(each, &info));
        EXPECT_FALSE(last_error().empty());
        qelta_close(each);
        ++tried;
    }

    // The same in the middle of a sample frame while polling.
    client = open();
    ASSERT_NE(client, nullptr);
    ASSERT_TRUE(hub.wait_for_connections(tried + 1));
    StreamRecord record;
    ASSERT_TRUE(record_stream(client, 1, 0, record));
    const Bytes whole = tagged_samples_frame(5, 1, 400);
    hub.send(join({whole, Bytes(whole.begin(), whole.begin() + 200)}));
    hub.reset_connection();
    bool failed = false;
    for (int i = 0; i < 500 && !failed; ++i)
        failed = !qelta_poll(client, 10);
    EXPECT_TRUE(failed);
    EXPECT_TRUE(last_error() == reset_text || last_error() == "(unspecific)") << last_error();
    EXPECT_EQ(record.packets, 1U);
    EXPECT_FALSE(qelta_poll(client, 0));
    EXPECT_FALSE(last_error().empty());
    std::printf("resets: %d mid-frame resets tried\n", tried + 1);
}
