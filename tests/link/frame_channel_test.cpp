// The frame channel driven directly: a client over a socket pair whose other end shows what was
// sent, and received bytes handed to feed in every chunking.
#include "api/tavro_client.h"
#include "link/command_handlers.h"
#include "link/commands.h"
#include "link/crc5.h"
#include "link/frame_channel.h"
#include "link/frame_format.h"
#include "support/every_chunking.h"
#include "support/hub_frames.h"
#include "support/printed_by.h"
#include "support/read_available.h"

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <gtest/gtest.h>
#include <memory>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

using namespace pelkqelta;
using pelkqelta::test::Bytes;
using pelkqelta::test::hub_frame;
using pelkqelta::test::join;
using pelkqelta::test::printed_by;
using pelkqelta::test::request_frame;

namespace {

// A client over a socket pair; the test holds the hub's end.
struct ChannelBed {
    // The destructor closes only the peer end, so ends[0] is left to the client it is handed to.
    ChannelBed() {
        int ends[2];
        // A constructor cannot use the ASSERT macros, and without a pair no test here can run, so
        // a failure ends the process.
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) std::abort();
        client = std::make_unique<TavroClient>(ends[0]);
        // The peer becomes non-blocking next: a read on it returns at once when the client has
        // sent nothing, instead of hanging the test.
        peer = ends[1];
        ::fcntl(peer, F_SETFL, O_NONBLOCK);
    }
    ~ChannelBed() {
        if (peer >= 0) ::close(peer);
    }
    // A copy would hold the same peer descriptor, and two destructors would close it.
    ChannelBed(const ChannelBed&) = delete;
    ChannelBed& operator=(const ChannelBed&) = delete;

    FrameChannel& channel() { return client->channel; }

    // Everything the client has sent since the last call.
    Bytes sent() { return pelkqelta::test::read_available(peer); }

    void close_peer() {
        ::close(peer);
        // Keeps the destructor from closing the number a second time, when it might already belong
        // to another descriptor.
        peer = -1;
    }

    std::unique_ptr<TavroClient> client;
    // The hub's end, or -1 once close_peer has closed it.
    int peer = -1;
};

// A device-information record whose bytes are all different, as its response.
Bytes device_record() {
    // Values count up from 1, so a copy that starts at the wrong offset or stops early differs
    // from the record.
    Bytes record(sizeof(DeviceInfo));
    for (size_t i = 0; i < record.size(); ++i)
        record[i] = static_cast<uint8_t>(i + 1);
    return record;
}

Bytes device_info_frame() {
    return hub_frame(CMD_GET_DEVICE_INFO, device_record());
}

// The same response without its first start byte.
Bytes device_info_frame_after_start() {
    // For cases that supply 0x55 themselves with other bytes behind it: the frame then resumes at
    // its second start byte, 0x10.
    const Bytes whole = device_info_frame();
    return Bytes(whole.begin() + 1, whole.end());
}

// A response with one payload byte. In the cases below 0x06 leaves reply_ok true and 0x15 leaves
// it false.
Bytes ack(uint8_t code, uint8_t value) {
    return hub_frame(code, {value});
}

// The caller's record with guard bytes behind it; 0xEE marks what was never written.
struct GuardedRecord {
    // Must stay first: the check in expect_in_every_chunking lays the expected record at offset 0,
    // and a write past its end lands in the guard.
    DeviceInfo info;
    uint8_t guard[32];
};

// The table rows fill these by position: the state before feeding and the bytes first, then what
// must hold afterwards. Inserting a field in the middle shifts every row.
struct FeedCase {
    const char* name;
    std::vector<uint8_t> pending; // requests sent before the bytes arrive, in order
    int awaited;                  // the code the waiting call claims, or kNoCall
    bool reply_ok_before;
    Bytes bytes;
    // Expected.
    bool fed;
    std::string printed;
    int32_t pending_after;
    bool reply_ok;
    bool record_copied; // the record holds device_record(), else it is untouched
};

struct Outcome {
    bool fed = true;
    std::string printed;
    int32_t pending_total = 0;
    // Only compared between chunkings; the cases state the total alone.
    std::array<int32_t, 256> pending{};
    bool reply_ok = false;
    Bytes record;
    int32_t rx_state = 0;

    // Compares every member, so two chunkings agree only if output, per-code counts, the receive
    // state and the record with its guard all match.
    bool operator==(const Outcome&) const = default;
};

// Runs one case with the bytes cut at the given offsets. Every chunk is fed, as the next call
// would feed it after a failing one; `fed` is false when any feed failed.
Outcome run(const FeedCase& c, const std::vector<size_t>& cuts) {
    // A new client for each chunking, so no count, sequence or half-received frame carries over
    // from the previous run.
    ChannelBed bed;
    GuardedRecord record;
    std::memset(&record, 0xEE, sizeof record);
    // Going through send_request lets the channel raise its own pending counts. EXPECT is used
    // because ASSERT cannot return from a function with a result.
    for (const uint8_t code : c.pending)
        EXPECT_TRUE(bed.channel().send_request(code, nullptr, 0));
    // These three fields stand in for a call that is waiting for its reply; no such call runs
    // here.
    bed.client->awaited_code = c.awaited;
    bed.client->reply_target = &record.info;
    // Starting from true shows that a frame cleared the flag: the 93-byte device information
    // begins with true and must end with false.
    bed.client->reply_ok = c.reply_ok_before;

    Outcome outcome;
    outcome.printed = printed_by([&] {
        pelkqelta::test::for_each_piece(c.bytes.size(), cuts, [&](size_t at, size_t count) {
            if (!bed.channel().feed(c.bytes.data() + at, static_cast<int32_t>(count)))
                outcome.fed = false;
        });
    });
    outcome.pending_total = bed.channel().pending_total();
    for (unsigned code = 0; code < 256; ++code)
        outcome.pending[code] = bed.channel().pending_for(static_cast<uint8_t>(code));
    outcome.reply_ok = bed.client->reply_ok;
    // Viewed as raw bytes so that the guard is captured along with the record.
    const auto* raw = reinterpret_cast<const uint8_t*>(&record);
    outcome.record.assign(raw, raw + sizeof record);
    outcome.rx_state = bed.channel().receive_state();
    return outcome;
}

// Feeds the case whole, then byte by byte, then split in two at every offset, and expects the
// same outcome each time.
void expect_in_every_chunking(const FeedCase& c, bool every_split = true) {
    SCOPED_TRACE(c.name);
    // The expected values are checked once, on the outcome returned here. Splitting at every
    // offset means about one run per byte, so long inputs pass every_split as false.
    const Outcome whole = pelkqelta::test::expect_same_in_every_chunking(
        c.bytes.size(), [&](const std::vector<size_t>& cuts) { return run(c, cuts); }, every_split);
    EXPECT_EQ(whole.fed, c.fed);
    EXPECT_EQ(whole.printed, c.printed);
    EXPECT_EQ(whole.pending_total, c.pending_after);
    EXPECT_EQ(whole.reply_ok, c.reply_ok);
    // Each case must end between frames, with no header or payload half received.
    EXPECT_EQ(whole.rx_state, 0);
    // Builds the expected memory: 0xEE throughout, with the device record laid over the front when
    // a copy is due. One comparison then covers both the record and the guard behind it.
    Bytes untouched(sizeof(GuardedRecord), 0xEE);
    if (c.record_copied) std::memcpy(untouched.data(), device_record().data(), sizeof(DeviceInfo));
    EXPECT_EQ(whole.record, untouched);
}

// Stops right after the length field, whose 6 is one less than the 7-byte header. The frame is
// dropped as soon as the length is known, so a byte that follows counts as outside a frame.
const Bytes kLength6Header = {0x55, 0x10, 0x00, CMD_GET_DEVICE_INFO, 0x00, 0x06};
const Bytes kLength0Header = {0x55, 0x10, 0x00, CMD_GET_DEVICE_INFO, 0x00, 0x00};

} // namespace

TEST(FrameChannelFeed, FramesInEveryChunking) {
    const uint8_t D7 = CMD_GET_DEVICE_INFO;
    const uint8_t S = CMD_START_STOP_STREAM;
    const uint8_t HB = CMD_HEARTBEAT;
    // After the name each row gives the requests sent, the awaited code, reply_ok before and the
    // bytes; then the feed's result, the printed text, the pending total, reply_ok and whether the
    // record was copied. Where two answers to S arrive, the last one decides reply_ok: 0x06 then
    // 0x15 ends false, the reverse ends true.
    const FeedCase cases[] = {
        {"device information", {D7}, D7, false, device_info_frame(), true, "", 0, true, true},
        {"byte before the start prints once",
         {D7},
         D7,
         false,
         join({{0x00}, device_info_frame()}),
         true,
         "Unexpected 00\n",
         0,
         true,
         true},
        {"bytes after the first start byte are skipped silently",
         {D7},
         D7,
         false,
         join({{0x55, 0xAA}, device_info_frame()}),
         true,
         "",
         0,
         true,
         true},
        {"everything between the start bytes is skipped silently",
         {D7},
         D7,
         false,
         join({{0x55, 0xAA, 0x33, 0x00}, device_info_frame_after_start()}),
         true,
         "",
         0,
         true,
         true},
        {"length 6 is dropped, the bytes after it are outside a frame",
         {D7},
         D7,
         false,
         join({kLength6Header, {0xAB, 0x01}, device_info_frame()}),
         true,
         "Unexpected AB\nUnexpected 01\n",
         0,
         true,
         true},
        {"length 0 is dropped silently",
         {D7},
         D7,
         false,
         join({kLength0Header, device_info_frame()}),
         true,
         "",
         0,
         true,
         true},
        {"a frame of length 7 reaches its handler",
         {S},
         S,
         true,
         hub_frame(S),
         true,
         "",
         0,
         false,
         false},
        {"two frames in one chunk run in order (accept, then refuse)",
         {S, S},
         S,
         false,
         join({ack(S, 0x06), ack(S, 0x15)}),
         true,
         "",
         0,
         false,
         false},
        {"two frames in one chunk run in order (refuse, then accept)",
         {S, S},
         S,
         false,
         join({ack(S, 0x15), ack(S, 0x06)}),
         true,
         "",
         0,
         true,
         false},
        {"a count of 2 takes two responses, the third is unexpected",
         {D7, D7},
         D7,
         false,
         join({device_info_frame(), device_info_frame(), device_info_frame()}),
         true,
         "Ignored unexpected response D7\n",
         0,
         true,
         true},
        {"a code nobody handles",
         {D7},
         D7,
         false,
         join({hub_frame(0x20), device_info_frame()}),
         true,
         "Ignored unexpected response 20\n",
         0,
         true,
         true},
        {"a heartbeat response changes nothing",
         {HB, S},
         S,
         false,
         join({hub_frame(HB, {0x15}), ack(S, 0x06), hub_frame(HB)}),
         true,
         "Ignored unexpected response CA\n",
         0,
         true,
         false},
        {"a failing handler fails the feed, and the frames after it are dispatched",
         {D7},
         D7,
         false,
         join({hub_frame(NOTE_RECORD_LIST, {0x01}), device_info_frame(), {0x00}}),
         false,
         "Unexpected 00\n",
         0,
         true,
         true},
        {"a pending code without a response handler is ignored",
         {0x30, D7},
         D7,
         false,
         join({hub_frame(0x30, {0x06}), device_info_frame()}),
         true,
         "Ignored unexpected response 30\n",
         0,
         true,
         true},
        {"device information of the wrong length is not copied",
         {D7},
         D7,
         true,
         hub_frame(D7, Bytes(93, 0x33)),
         true,
         "",
         0,
         false,
         false},
        {"device information that nobody awaits is not copied",
         {D7},
         kNoCall,
         false,
         device_info_frame(),
         true,
         "",
         0,
         false,
         false},
    };
    // Every row ends with nothing pending, even where a response is refused or ignored: code 0x30
    // has no handler and prints a line, yet its count is still taken.
    for (const FeedCase& c : cases)
        expect_in_every_chunking(c);
}

// A list is accepted only if its records fill the payload exactly. Each record takes 4 bytes plus
// 16 per counted entry: count 1 needs 20, count 2 needs 36, and count 255 needs 4 + 4080 = 4084.
TEST(FrameChannelFeed, RecordLists) {
    const auto list = [](Bytes payload) { return hub_frame(NOTE_RECORD_LIST, payload); };
    // Builds a record of any size, whether or not it suits the count, so that the rows can be too
    // short or too long. The size must be at least 1, as the identifier is written
    // unconditionally.
    const auto record = [](uint8_t identifier, uint8_t count, size_t size) {
        Bytes bytes(size, 0x42);
        bytes[0] = identifier;
        // A one-byte record has no room for the count.
        if (size > 1) bytes[1] = count;
        return bytes;
    };
    struct Case {
        const char* name;
        Bytes payload;
        bool accepted;
    };
    // With count 1, 19 bytes are one short, and 21 leave a lone byte that cannot be a record. The
    // three-record row adds up to 36 + 4 + 20 = 60 bytes. A good record in front does not save a
    // list that ends badly.
    const Case cases[] = {
        {"empty", {}, true},
        {"identifier 5, count 0", record(0x05, 0, 4), true},
        {"count 1 in 20 bytes", record(0x01, 1, 20), true},
        {"count 1 in 19 bytes", record(0x01, 1, 19), false},
        {"count 1 in 21 bytes", record(0x01, 1, 21), false},
        {"1 byte", record(0x01, 0, 1), false},
        {"2 bytes", record(0x01, 0, 2), false},
        {"3 bytes", record(0x01, 0, 3), false},
        {"count 255 in 4084 bytes", record(0x09, 255, 4084), true},
        {"three records", join({record(1, 2, 36), record(2, 0, 4), record(3, 1, 20)}), true},
        {"valid, then incomplete", join({record(1, 1, 20), record(2, 1, 12)}), false},
        {"valid, then a lone byte", join({record(1, 1, 20), {0x02}}), false},
    };
    // Only D7 is pending and nothing may be printed, so a list must be taken without any request
    // for it. The size limit spares the 4084-byte row the split at every offset.
    for (const Case& c : cases) {
        // A D7 frame behind the list shows that feed went on after it, accepted or not.
        expect_in_every_chunking({c.name,
                                  {CMD_GET_DEVICE_INFO},
                                  CMD_GET_DEVICE_INFO,
                                  false,
                                  join({list(c.payload), device_info_frame()}),
                                  c.accepted,
                                  "",
                                  0,
                                  true,
                                  true},
                                 c.payload.size() < 100);
    }
}

// A count of zero or below must succeed without reading the bytes, both between frames and in the
// middle of one.
TEST(FrameChannelFeed, NothingToFeedChangesNothing) {
    ChannelBed bed;
    // One pending request, so that a count wrongly taken or reset would show.
    ASSERT_TRUE(bed.channel().send_get_device_info());
    const uint8_t partial[] = {0x55, 0x10, 0x00};
    EXPECT_EQ(printed_by([&] {
                  EXPECT_TRUE(bed.channel().feed(partial, 0));
                  EXPECT_TRUE(bed.channel().feed(partial, -5));
              }),
              "");
    EXPECT_EQ(bed.channel().receive_state(), 0);
    EXPECT_EQ(bed.channel().pending_total(), 1);
    // Three header bytes put the receive state at 3; the empty feed after them must not throw the
    // partial frame away.
    ASSERT_TRUE(bed.channel().feed(partial, 3));
    EXPECT_EQ(bed.channel().receive_state(), 3);
    EXPECT_TRUE(bed.channel().feed(partial, 0));
    EXPECT_EQ(bed.channel().receive_state(), 3);
}

TEST(FrameChannelFeed, LargestFrameFitsTheBuffer) {
    // A 65535-byte frame nobody handles, then an awaited response: the big frame must neither
    // overrun the buffer nor swallow the next one.
    const Bytes big = hub_frame(0x20, Bytes(kMaxPayloadSize, 0x55));
    // Confirms the total is 0xFFFF, the most a two-byte length can say: 7 header bytes and 65528
    // of payload. The payload repeats the first start byte, so a receiver that lost its place
    // would see frame starts everywhere.
    ASSERT_EQ(big[4], 0xFF);
    ASSERT_EQ(big[5], 0xFF);
    expect_in_every_chunking({"65535 bytes",
                              {CMD_GET_DEVICE_INFO},
                              CMD_GET_DEVICE_INFO,
                              false,
                              join({big, device_info_frame()}),
                              true,
                              "Ignored unexpected response 20\n",
                              0,
                              true,
                              true},
                             false);
}

TEST(FrameChannelSend, RequestBytesAndSequence) {
    ChannelBed bed;
    FrameChannel& channel = bed.channel();
    ASSERT_TRUE(channel.send_get_device_info());
    ASSERT_TRUE(channel.send_get_device_info());
    // The header is AA 01, the sequence, the code, the whole frame's length with the high byte
    // first, and the check value. Only the sequence differs between the two, which moves the check
    // value from 0B to 0C.
    EXPECT_EQ(bed.sent(), (Bytes{0xAA, 0x01, 0x00, 0xD7, 0x00, 0x07, 0x0B, //
                                 0xAA, 0x01, 0x01, 0xD7, 0x00, 0x07, 0x0C}));
    EXPECT_EQ(channel.pending_for(CMD_GET_DEVICE_INFO), 2);
    EXPECT_EQ(channel.pending_total(), 2);

    // Two requests have gone out, so 125 more use sequences 2 to 126 and leave 127 as the next.
    for (int i = 2; i < 127; ++i)
        ASSERT_TRUE(channel.send_jump_to_bootloader());
    // Reads those 125 frames away, so the next comparison sees only the two around the wrap.
    bed.sent();
    ASSERT_EQ(channel.next_sequence(), 127);
    ASSERT_TRUE(channel.send_heartbeat());
    ASSERT_TRUE(channel.send_get_device_info());
    // The sequence has seven bits: 0x7F is followed by 0, and the last frame equals the very first
    // one, check value included.
    EXPECT_EQ(bed.sent(), (Bytes{0xAA, 0x01, 0x7F, 0xCA, 0x00, 0x07, 0x0D, //
                                 0xAA, 0x01, 0x00, 0xD7, 0x00, 0x07, 0x0B}));
    EXPECT_EQ(channel.pending_for(CMD_HEARTBEAT), 1);
    EXPECT_EQ(channel.pending_for(CMD_JUMP_TO_BOOTLOADER), 125);
    // No response was fed, so every request still counts: 3 for device information, 125 for the
    // bootloader and 1 heartbeat.
    EXPECT_EQ(channel.pending_total(), 129);
}

TEST(FrameChannelSend, StartFlagIsTheOnePayloadByte) {
    struct Case {
        uint8_t start;
        Bytes frame;
    };
    // The length is 8, header plus flag. The flag is covered by the check value, which is 06 for
    // start and 08 for stop.
    for (const Case& c : {Case{1, {0xAA, 0x01, 0x05, 0x14, 0x00, 0x08, 0x06, 0x01}},
                          Case{0, {0xAA, 0x01, 0x05, 0x14, 0x00, 0x08, 0x08, 0x00}}}) {
        ChannelBed bed;
        // Five heartbeats use up sequences 0 to 4, so the frame under test carries 5.
        for (int i = 0; i < 5; ++i)
            ASSERT_TRUE(bed.channel().send_heartbeat());
        bed.sent();
        ASSERT_TRUE(bed.channel().send_start_stop_stream(c.start));
        EXPECT_EQ(bed.sent(), c.frame) << "start " << int(c.start);
        EXPECT_EQ(bed.channel().pending_for(CMD_START_STOP_STREAM), 1);
    }
}

TEST(FrameChannelSend, EmptyMessageSendsTheHeaderAloneAndCounts) {
    ChannelBed bed;
    // A valid pointer with length 0: the 0x99 must not appear in what is sent.
    const uint8_t unused = 0x99;
    ASSERT_TRUE(bed.channel().send_set_config(&unused, 0));
    EXPECT_EQ(bed.sent(), request_frame(CMD_SET_CONFIG, {}, 0));
    EXPECT_EQ(bed.channel().pending_for(CMD_SET_CONFIG), 1);
    EXPECT_EQ(bed.channel().pending_total(), 1);
}

TEST(FrameChannelSend, MessagePayloadFollowsTheHeaderUnderOneCheckValue) {
    ChannelBed bed;
    const Bytes message = {0x08, 0x96, 0x01, 0x10, 0x05};
    // Moves the sequence to 1, so a message frame that ignored the sequence would not match.
    ASSERT_TRUE(bed.channel().send_heartbeat());
    ASSERT_TRUE(bed.channel().send_sensor_control(message.data(), 5));
    EXPECT_EQ(bed.sent(), join({request_frame(CMD_HEARTBEAT, {}, 0),
                                request_frame(CMD_SENSOR_CONTROL, message, 1)}));
}

TEST(FrameChannelSend, FailedSendPrintsConsumesTheSequenceAndCountsNothing) {
    ChannelBed bed;
    ASSERT_TRUE(bed.channel().send_heartbeat());
    bed.close_peer();
    // Without MSG_NOSIGNAL the broken pipe would end this process here.
    const std::string printed = printed_by([&] {
        // Both calls fail but still use up sequences 1 and 2, which is why the next one is 3 at
        // the end.
        EXPECT_FALSE(bed.channel().send_get_device_info());
        EXPECT_FALSE(bed.channel().send_start_stop_stream(1));
    });
    const std::string line = std::string("Error: send: ") + std::strerror(EPIPE) + "\n";
    EXPECT_EQ(printed, line + line);
    // The one left is the heartbeat sent while the peer was open. A failed request must not count,
    // since no response to it can come.
    EXPECT_EQ(bed.channel().pending_total(), 1);
    EXPECT_EQ(bed.channel().pending_for(CMD_GET_DEVICE_INFO), 0);
    EXPECT_EQ(bed.channel().next_sequence(), 3);
}
