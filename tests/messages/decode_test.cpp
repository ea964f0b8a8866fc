// What the get calls deliver for each response payload, that a payload which does not decode
// leaves the caller's structure as it was, and the sensor entries that arrive unasked.
#include "float_bits.h"
#include "link/commands.h"
#include "support/client_on_scripted_hub.h"
#include "support/printed_by.h"
#include "support/zeroed.h"

#include <cstring>
#include <iomanip>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

using namespace pelkqelta::test;
using namespace pelkqelta;

namespace {

// A length-delimited record (lengths below 128).
Bytes record(uint8_t key, const Bytes& body) {
    // A key is the field number times 8 plus the wire type, so 0x0A is field 1 and 0x32 is field
    // 6, both length-delimited. The length goes out as a single byte, which is a valid varint only
    // while its top bit is clear; that is where the limit on the body comes from. For example,
    // record(0x0A, {0x08, 0x01}) gives 0A 02 08 01.
    Bytes bytes = {key, static_cast<uint8_t>(body.size())};
    bytes.insert(bytes.end(), body.begin(), body.end());
    return bytes;
}

Bytes text(uint8_t key, size_t characters) {
    return record(key, Bytes(characters, 'y'));
}

Bytes repeated(const Bytes& part, size_t times) {
    Bytes bytes;
    for (size_t i = 0; i < times; ++i)
        bytes.insert(bytes.end(), part.begin(), part.end());
    return bytes;
}

// SensorInfo payload of one entry whose f4 holds `body` as its choice f1.
Bytes info_with_f4f1(const Bytes& body) {
    // The inner record is built first because each outer length counts the key and length bytes of
    // what it wraps. A body of 30 05 becomes 0A 02 30 05, then 22 04 and those bytes, then 0A 06
    // and those. The outer length is the body's plus 4, so a body may have at most 123 bytes.
    return record(0x0A, record(0x22, record(0x0A, body)));
}

template <class Message>
std::string hex(const Message& message) {
    // Comparing as text makes a mismatch show the differing bytes. The width must be set again for
    // each byte since it applies to one output only, and int{} keeps a uint8_t from being printed
    // as a character.
    std::ostringstream out;
    const auto* bytes = reinterpret_cast<const uint8_t*>(&message);
    for (size_t i = 0; i < sizeof message; ++i) {
        out << std::hex << std::setw(2) << std::setfill('0') << int{bytes[i]} << ' ';
    }
    return out.str();
}

// One response payload and the structure it must produce. The same table holds accepted and
// refused payloads, so both sides of a limit can stand next to each other.
template <class Message>
struct DecodeCase {
    const char* name;
    Bytes payload;
    std::optional<Message> expected; // none: the payload must not decode
};

template <class Message>
using Getter = bool (*)(TavroClient*, Message*);

// Fixture that feeds a table of payloads through one get call. The client is shared by the cases
// of a test, so what one case leaves behind would reach the next.
class ReadMessages : public ClientOnScriptedHub {
  protected:
    // Each case's response goes to a structure filled with a pattern, which must end up exactly
    // as expected (every byte, so stale elements and padding count too) or, for a payload that
    // does not decode, exactly as it was.
    template <class Message>
    void run(uint8_t code, Getter<Message> get, const std::vector<DecodeCase<Message>>& cases) {
        for (const DecodeCase<Message>& c : cases) {
            SCOPED_TRACE(c.name);
            // The reply has to be in place before the get call, which sends the request and waits
            // for the answer inside the call.
            hub.reply_to(code, hub_frame(code, c.payload));
            Message out;
            // The pattern is not zero, so a byte the get call fails to clear differs from the
            // zeros in the expected structure, and a refused payload that was partly written shows
            // up against the copy taken next.
            std::memset(&out, 0xCD, sizeof out);
            const Message before = out;
            const bool ok = get(client, &out);
            if (c.expected) {
                // A failed ASSERT returns from run(), so the remaining cases of the table are then
                // skipped.
                ASSERT_TRUE(ok) << last_error();
                EXPECT_EQ(hex(out), hex(*c.expected));
            } else {
                ASSERT_FALSE(ok);
                EXPECT_EQ(last_error(), "(unspecific)");
                EXPECT_EQ(hex(out), hex(before));
            }
            // This holds for refused payloads too: a response that does not decode still settles
            // its request, and the next case starts with nothing outstanding.
            EXPECT_EQ(client->channel.pending_total(), 0);
        }
    }
};

} // namespace

TEST_F(ReadMessages, Config) {
    Config abc = zeroed<Config>();
    abc.f1 = 5;
    abc.f2 = true;
    // The payload carries this field as 1D 01 00 00 00, a little-endian fixed32 whose bit pattern
    // is 1, so the expected value is given by its bits.
    abc.f3 = float_bits(1);
    std::strcpy(abc.f6, "abc");
    Config largest_f1 = zeroed<Config>();
    largest_f1.f1 = 255;
    Config longest_text = zeroed<Config>();
    // This is the longest text accepted; one character more must be refused. The terminating zero
    // comes from zeroed().
    std::memset(longest_text.f6, 'y', 31);
    Config after_unknown = zeroed<Config>();
    after_unknown.f1 = 5;

    // The f1 cases sit on either side of the one-byte limit: FF 01 is 127 + 1 * 128 = 255, while
    // 80 02 is 0 + 2 * 128 = 256 and must be refused, not cut down to 0. The unknown keys 48 and
    // 4A are both field 9, once as a varint and once length-delimited, so skipping is tried for
    // two wire types. 18 is field 3 with the varint wire type where fixed32 (1D) is expected.
    run<Config>(
        CMD_GET_CONFIG, qelta_get_config,
        {
            {"no payload", {}, zeroed<Config>()},
            {"all kinds",
             {0x08, 0x05, 0x10, 0x01, 0x1D, 0x01, 0x00, 0x00, 0x00, 0x32, 0x03, 0x61, 0x62, 0x63},
             abc},
            {"f1 255", {0x08, 0xFF, 0x01}, largest_f1},
            {"f1 256", {0x08, 0x80, 0x02}, std::nullopt},
            {"31 characters", text(0x32, 31), longest_text},
            {"32 characters", text(0x32, 32), std::nullopt},
            {"unknown tags skipped",
             {0x48, 0x01, 0x4A, 0x02, 0x00, 0x00, 0x08, 0x05},
             after_unknown},
            {"fixed32 sent as varint", {0x18, 0x01}, std::nullopt},
            {"ends inside a text", {0x32, 0x05, 0x61}, std::nullopt},
        });
}

TEST_F(ReadMessages, DspParameters) {
    // The first entry is 9 bytes long: 2 for f1, 5 for f2 and 2 for f4. Its f3 is not sent and
    // must read as zero, as must the two unused entries.
    DspParameters two = zeroed<DspParameters>();
    two.entries_count = 2;
    // Member by member, so the padding stays zero as in a decoded structure.
    two.entries[0].f1 = 1;
    two.entries[0].f2 = float_bits(1);
    two.entries[0].f4 = 2;
    two.entries[1].f1 = 2;
    DspParameters four = zeroed<DspParameters>();
    four.entries_count = 4;
    for (uint8_t i = 0; i < 4; ++i)
        four.entries[i].f1 = 1;
    // One entry holding only f1 = 1. Repeated four times it fills the array; a fifth must fail the
    // whole message instead of being dropped.
    const Bytes entry = {0x0A, 0x02, 0x08, 0x01};

    run<DspParameters>(CMD_GET_DSP_PARAMETERS, qelta_get_dsp_parameters,
                       {
                           {"no payload", {}, zeroed<DspParameters>()},
                           {"two entries clear the other two",
                            {0x0A, 0x09, 0x08, 0x01, 0x15, 0x01, 0x00, 0x00, 0x00, 0x20, 0x02, 0x0A,
                             0x02, 0x08, 0x02},
                            two},
                           {"four entries", repeated(entry, 4), four},
                           {"five entries", repeated(entry, 5), std::nullopt},
                       });
}

TEST_F(ReadMessages, FilterblockSettings) {
    FilterblockSettings one = zeroed<FilterblockSettings>();
    one.entries_count = 1;
    one.entries[0].f1 = 7;
    // Sent as 38 AC 02: key 38 is field 7, and AC 02 is 44 + 2 * 128 = 300.
    one.entries[0].f7 = 300;
    FilterblockSettings twelve = zeroed<FilterblockSettings>();
    // An entry of length zero still counts as an entry, so the count is the only thing that
    // differs from an all-zero structure.
    twelve.entries_count = 12;
    const Bytes empty_entry = {0x0A, 0x00};

    run<FilterblockSettings>(CMD_GET_FILTERBLOCK_SETTINGS, qelta_get_filterblock_settings,
                             {
                                 {"no payload", {}, zeroed<FilterblockSettings>()},
                                 {"one entry", {0x0A, 0x05, 0x08, 0x07, 0x38, 0xAC, 0x02}, one},
                                 {"twelve entries", repeated(empty_entry, 12), twelve},
                                 {"thirteen entries", repeated(empty_entry, 13), std::nullopt},
                             });
}

TEST_F(ReadMessages, LossStats) {
    LossStats stats = zeroed<LossStats>();
    stats.f1 = 10;
    stats.f3 = 300;
    run<LossStats>(CMD_GET_LOSS_STATS, qelta_get_loss_stats,
                   {
                       {"no payload", {}, zeroed<LossStats>()},
                       {"values", {0x08, 0x0A, 0x18, 0xAC, 0x02}, stats},
                       {"tag 9 skipped", {0x08, 0x0A, 0x48, 0x09, 0x18, 0xAC, 0x02}, stats},
                       {"ends inside a field", {0x08}, std::nullopt},
                       {"varint sent as text", {0x0A, 0x01, 0x00}, std::nullopt},
                   });
}

TEST_F(ReadMessages, SensorInfo) {
    // Builds the expected structure around a single entry; the callback sets only what the payload
    // carries, and the rest stays zero.
    const auto one_entry = [](auto&& fill) {
        SensorInfo info = zeroed<SensorInfo>();
        info.entries_count = 1;
        fill(info.entries[0]);
        return info;
    };
    // Goes one level deeper for payloads made by info_with_f4f1(): the presence flag and the
    // choice number must be set as well, since the decoder records both.
    const auto f4f1 = [&](auto&& fill) {
        return one_entry([&](SensorEntry& entry) {
            entry.has_f4 = true;
            entry.f4.which_choice = 1;
            fill(entry.f4.choice.f1);
        });
    };
    const SensorInfo four = [] {
        SensorInfo info = zeroed<SensorInfo>();
        info.entries_count = 4;
        for (SensorEntry& entry : info.entries)
            entry.f1 = 1;
        return info;
    }();
    const Bytes entry = {0x0A, 0x02, 0x08, 0x01};

    run<SensorInfo>(
        CMD_GET_SENSOR_INFO, qelta_get_sensor_info,
        {
            {"no payload", {}, zeroed<SensorInfo>()},
            {"plain entry", {0x0A, 0x04, 0x08, 0x01, 0x10, 0x02}, one_entry([](SensorEntry& e) {
                 e.f1 = 1;
                 e.f2 = 2;
             })},
            {"empty f4 is present", {0x0A, 0x02, 0x22, 0x00}, one_entry([](SensorEntry& e) {
                 // The choice number stays 0: a submessage of length zero is present but selects
                 // no choice.
                 e.has_f4 = true;
             })},
            {"f4 choice f1",
             {0x0A, 0x06, 0x22, 0x04, 0x0A, 0x02, 0x30, 0x05},
             f4f1([](SensorEntryF4F1& f) { f.f6 = 5; })},
            {"fixed array of 3", info_with_f4f1({0x2A, 0x03, 0x01, 0x02, 0x03}),
             f4f1([](SensorEntryF4F1& f) {
                 // The array takes exactly three bytes; the cases with two and four must be
                 // refused, not padded or cut.
                 f.f5[0] = 1;
                 f.f5[1] = 2;
                 f.f5[2] = 3;
             })},
            {"fixed array of 2", info_with_f4f1({0x2A, 0x02, 0x01, 0x02}), std::nullopt},
            {"fixed array of 4", info_with_f4f1({0x2A, 0x04, 0x01, 0x02, 0x03, 0x04}),
             std::nullopt},
            {"20 characters", info_with_f4f1(text(0x0A, 20)),
             f4f1([](SensorEntryF4F1& f) { std::memset(f.f1, 'y', 20); })},
            {"21 characters", info_with_f4f1(text(0x0A, 21)), std::nullopt},
            {"65535 in 2 bytes", info_with_f4f1(record(0x1A, {0x08, 0xFF, 0xFF, 0x03})),
             f4f1([](SensorEntryF4F1& f) {
                 // FF FF 03 is 127 + 127 * 128 + 3 * 16384 = 65535, the largest value for two
                 // bytes. In the next case 80 80 04 is 4 * 16384 = 65536, one too many.
                 f.has_f3 = true;
                 f.f3.f1 = 65535;
             })},
            {"65536 in 2 bytes", info_with_f4f1(record(0x1A, {0x08, 0x80, 0x80, 0x04})),
             std::nullopt},
            {"fields 8 and 10 of f8",
             info_with_f4f1(
                 record(0x42, {0x42, 0x03, 0x01, 0x02, 0x03, 0x52, 0x03, 0x04, 0x05, 0x06})),
             f4f1([](SensorEntryF4F1& f) {
                 f.has_f8 = true;
                 // Keys 42 and 52 are fields 8 and 10, each a packed run of three one-byte
                 // varints.
                 f.f8 = {{1, 2, 3}, {4, 5, 6}};
             })},
            {"f5 choice f5", record(0x0A, record(0x2A, record(0x2A, {0x20, 0x09}))),
             one_entry([](SensorEntry& e) {
                 // The nested records come to 0A 06 2A 04 2A 02 20 09: entry, its f5, the choice
                 // f5 inside that, and f4 = 9.
                 e.has_f5 = true;
                 e.f5.which_choice = 5;
                 e.f5.choice.f5.f4 = 9;
             })},
            {"four entries", repeated(entry, 4), four},
            {"five entries", repeated(entry, 5), std::nullopt},
        });
}

// A get call that has failed no longer waits for its response; that response, arriving during a
// later get call of another message, is dropped as unexpected and never written into that call's
// smaller structure.
TEST_F(ReadMessages, LateSensorInfoStaysOutOfLossStats) {
    const Bytes undecodable_entry = hub_frame(NOTE_SENSOR_ENTRY, {0x08});
    const Bytes info = hub_frame(CMD_GET_SENSOR_INFO, {0x0A, 0x04, 0x08, 0x01, 0x10, 0x02});
    // The undecodable notification fails the first call; the response follows separately.
    hub.reply_to(CMD_GET_SENSOR_INFO,
                 Reply{join({undecodable_entry, info}), undecodable_entry.size(), 300ms});
    hub.reply_to(CMD_GET_LOSS_STATS, hub_frame(CMD_GET_LOSS_STATS, {0x08, 0x0A}));

    SensorInfo first;
    std::memset(&first, 0xCD, sizeof first);
    const SensorInfo first_before = first;
    EXPECT_FALSE(qelta_get_sensor_info(client, &first));
    EXPECT_EQ(last_error(), "(unspecific)");
    ASSERT_EQ(client->channel.pending_for(CMD_GET_SENSOR_INFO), 0);

    struct {
        LossStats stats;
        uint8_t guard[sizeof(SensorInfo)];
    } target;
    std::memset(&target, 0xAB, sizeof target);
    const std::string printed = pelkqelta::test::printed_by(
        [&] { ASSERT_TRUE(qelta_get_loss_stats(client, &target.stats)) << last_error(); });
    EXPECT_EQ(printed, "Ignored unexpected response D8\n"); // the late response was taken in
    EXPECT_EQ(client->channel.pending_total(), 0);
    EXPECT_EQ(target.stats.f1, 10u);
    EXPECT_EQ(target.stats.f2, 0u);
    EXPECT_EQ(target.stats.f3, 0u);
    for (const uint8_t byte : target.guard)
        ASSERT_EQ(byte, 0xAB);
    EXPECT_EQ(hex(first), hex(first_before));
}

// Fixture for notifications that the hub sends without a request, taken in by polling.
class SensorEntryNotes : public ClientOnScriptedHub {
  protected:
    static Bytes note(const Bytes& payload) { return hub_frame(NOTE_SENSOR_ENTRY, payload); }
};

TEST_F(SensorEntryNotes, DecodedEntryLeavesNoTrace) {
    // The second notification has an empty payload, which is a valid entry with every field at its
    // default.
    hub.send(join({note({0x08, 0x07}), note({})}));
    testing::internal::CaptureStdout();
    EXPECT_TRUE(qelta_poll(client, 50)) << last_error();
    // Nothing printed: the notifications found their handler rather than being ignored.
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_FALSE(client->reply_ok);
    EXPECT_EQ(client->reply_target, nullptr);
}

TEST_F(SensorEntryNotes, FrameAfterADecodedEntryIsHandled) {
    // The second, undecodable entry can only fail the poll if handling went on after the first.
    hub.send(join({note({0x08, 0x07}), note({0x08})}));
    EXPECT_FALSE(qelta_poll(client, 50));
    EXPECT_EQ(last_error(), "(unspecific)");
}

TEST_F(SensorEntryNotes, UndecodableEntryFailsThePollButNotTheFramesBehindIt) {
    // A real request must be outstanding, and must have reached the hub before the answer is sent.
    // Otherwise the final count of 0 would not show that the frame behind the bad entry was
    // handled.
    ASSERT_TRUE(qelta_send_heartbeat(client));
    ASSERT_TRUE(hub.wait_for_requests(1));
    hub.send(join({note({0x08}), hub_frame(CMD_HEARTBEAT)}));
    EXPECT_FALSE(qelta_poll(client, 50));
    EXPECT_EQ(last_error(), "(unspecific)");
    EXPECT_EQ(client->channel.pending_total(), 0); // the heartbeat response was handled
}
