// What the hub receives for each written message, and that a message that cannot be encoded
// sends nothing at all.
#include "float_bits.h"
#include "link/commands.h"
#include "support/client_on_scripted_hub.h"

#include <cstring>
#include <functional>
#include <string>
#include <vector>

using namespace pelkqelta::test;
using namespace pelkqelta;

namespace {

using Call = std::function<bool(TavroClient*)>;

// Binds a set export to one message, kept by value.
template <class Message>
Call send(bool (*export_function)(TavroClient*, const Message*), const Message& message) {
    // The closure owns its copy of the message, and the pointer handed to the export refers to
    // that copy. Temporaries such as config_with_text(31) are gone by the time the loops run the
    // calls, so capturing a reference would leave it dangling.
    return [export_function, message](TavroClient* client) {
        return export_function(client, &message);
    };
}

// Takes 0 to 32 characters, the size of f6; a larger count would write past the array. With 31 the
// terminator lands in the last byte, while 32 fills the array and leaves no terminator, which is
// the input the refusal test needs.
Config config_with_text(size_t characters) {
    Config config{};
    std::memset(config.f6, 'x', characters);
    if (characters < sizeof config.f6) config.f6[characters] = '\0';
    return config;
}

// Builds a length-delimited record: tag, length, then the characters. The length is a single
// varint byte, so this holds only below 128 characters; 31 gives 0x32, 0x1F and 31 bytes of 'x'.
Bytes text_record(uint8_t tag, size_t characters) {
    Bytes record = {tag, static_cast<uint8_t>(characters)};
    record.insert(record.end(), characters, 'x');
    return record;
}

// Twelve filter blocks whose every member is non-zero; f1 and f2 take two varint bytes each, so
// with one-byte f6 and f7 each block encodes to 25 bytes (27 with its tag and length).
FilterblockSettings full_filterblocks(uint32_t f6_and_f7) {
    // With 1 as argument, f6 runs from 1 to 12 and f7 stays 1, giving 12 * 27 = 324 bytes. With 1u
    // << 28 both need five varint bytes, so a block grows to 33 bytes, 35 with tag and length, and
    // the total is 420. The floats are 1.0, the smallest subnormal and negative zero.
    FilterblockSettings settings{};
    settings.entries_count = 12;
    for (uint8_t i = 0; i < 12; ++i) {
        settings.entries[i] = {static_cast<uint8_t>(128 + i),
                               255,
                               float_bits(0x3F800000),
                               float_bits(0x00000001),
                               float_bits(0x80000000),
                               f6_and_f7 + i,
                               f6_and_f7};
    }
    return settings;
}

// Written out by hand to match full_filterblocks(1) and no other argument. A value of 128 + i
// becomes 0x80 + i, 0x01: the low seven bits hold i with the continuation bit set, and the second
// byte adds 128. Floats follow their tags in little-endian order, so 1.0 appears as 00 00 80 3F.
Bytes full_filterblocks_encoding() {
    Bytes bytes;
    for (uint8_t i = 0; i < 12; ++i) {
        const Bytes block = {0x0A,
                             0x19,
                             0x08,
                             static_cast<uint8_t>(0x80 + i),
                             0x01,
                             0x10,
                             0xFF,
                             0x01,
                             0x1D,
                             0x00,
                             0x00,
                             0x80,
                             0x3F,
                             0x25,
                             0x01,
                             0x00,
                             0x00,
                             0x00,
                             0x2D,
                             0x00,
                             0x00,
                             0x00,
                             0x80,
                             0x30,
                             static_cast<uint8_t>(1 + i),
                             0x38,
                             0x01};
        bytes.insert(bytes.end(), block.begin(), block.end());
    }
    return bytes;
}

// which_choice has to name the union member that is filled, here 4 for f4, because the encoder
// picks the member by that number.
SensorControl control_f4(uint8_t f1, SensorControlF4 f4) {
    SensorControl control{};
    control.f1 = f1;
    control.which_choice = 4;
    control.choice.f4 = f4;
    return control;
}

// Gives the five writing commands a standing acknowledgement, so a single client can run a whole
// table of calls in sequence. The base SetUp has to run first and is called explicitly, since this
// override replaces it.
class WrittenMessages : public ClientOnScriptedHub {
  protected:
    void SetUp() override {
        ClientOnScriptedHub::SetUp();
        for (const uint8_t code :
             {CMD_SET_CONFIG, CMD_SET_DSP_PARAMETERS, CMD_SET_FILTERBLOCK_SETTINGS,
              CMD_SELECT_CHANNELS, CMD_SENSOR_CONTROL}) {
            hub.reply_always(code, hub_frame(code, {kAcknowledged}));
        }
    }
};

// payload holds the message bytes alone, without the frame around them; name only labels a
// failure.
struct WireCase {
    const char* name;
    Call call;
    uint8_t code;
    Bytes payload;
};

} // namespace

TEST_F(WrittenMessages, HubReceivesTheEncodedMessage) {
    // Zero members are left out of an entry: the first one encodes f1, f2 and f4 in 2 + 5 + 2 = 9
    // bytes, and the second only f1 in 2 bytes.
    DspParameters two_entries{};
    two_entries.entries_count = 2;
    two_entries.entries[0] = {1, float_bits(1), 0, 2};
    two_entries.entries[1] = {2, 0, 0, 0};
    // Elements past the count are never looked at.
    std::memset(&two_entries.entries[2], 0xEE, 2 * sizeof(DspEntry));

    // An entry of nothing but zeros still yields an empty record, 0x0A 0x00, because the number of
    // records is the only thing on the wire that carries the count.
    DspParameters four_zero_entries{};
    four_zero_entries.entries_count = 4;

    ChannelSelection one_channel{};
    one_channel.entries_count = 1;
    one_channel.entries[0] = {3, true, 0};

    // A negative int32 is sign-extended to 64 bits and takes ten varint bytes. With f1 = 200 as C8
    // 01 this makes 3 + 1 + 10 = 14 bytes.
    SensorControl negative{};
    negative.f1 = 200;
    negative.which_choice = 2;
    negative.choice.f2 = -1;

    // Elements of a repeated member are written even when zero, so both zeros of the pair appear,
    // whereas the plain f1, also zero, is omitted.
    SensorControl zero_pair{};
    zero_pair.which_choice = 5;

    SensorControl pair{};
    pair.f1 = 3;
    pair.which_choice = 5;
    pair.choice.f5 = {{1, 2}};

    // For a choice, which_choice decides whether the member is written, not its value. A chosen
    // zero therefore goes out as 0x10 0x00.
    SensorControl zero_f2{};
    zero_f2.which_choice = 2;

    SensorControl zero_f3{};
    zero_f3.which_choice = 3;

    // The union is filled with 0x7F so that any read of it would show up in the payload. With
    // which_choice 0, or the unmatched 7 below, only f1 may be written.
    SensorControl no_choice{};
    no_choice.f1 = 1;
    std::memset(&no_choice.choice, 0x7F, sizeof no_choice.choice);
    SensorControl unknown_choice = no_choice;
    unknown_choice.which_choice = 7;

    Config abc = config_with_text(0);
    abc.f1 = 5;
    abc.f2 = true;
    abc.f3 = float_bits(1);
    std::strcpy(abc.f6, "abc");

    // Negative zero compares equal to 0.0f, so an encoder testing the value instead of the bits
    // would drop this member and send an empty payload.
    Config negative_zero{};
    negative_zero.f4 = float_bits(0x80000000);

    const std::vector<WireCase> cases = {
        {"config",
         send(qelta_set_config, abc),
         CMD_SET_CONFIG,
         {0x08, 0x05, 0x10, 0x01, 0x1D, 0x01, 0x00, 0x00, 0x00, 0x32, 0x03, 0x61, 0x62, 0x63}},
        {"empty config", send(qelta_set_config, Config{}), CMD_SET_CONFIG, {}},
        {"negative zero is not zero",
         send(qelta_set_config, negative_zero),
         CMD_SET_CONFIG,
         {0x25, 0x00, 0x00, 0x00, 0x80}},
        {"31 characters", send(qelta_set_config, config_with_text(31)), CMD_SET_CONFIG,
         text_record(0x32, 31)},
        {"two dsp entries",
         send(qelta_set_dsp_parameters, two_entries),
         CMD_SET_DSP_PARAMETERS,
         {0x0A, 0x09, 0x08, 0x01, 0x15, 0x01, 0x00, 0x00, 0x00, 0x20, 0x02, 0x0A, 0x02, 0x08,
          0x02}},
        {"four zero dsp entries",
         send(qelta_set_dsp_parameters, four_zero_entries),
         CMD_SET_DSP_PARAMETERS,
         {0x0A, 0x00, 0x0A, 0x00, 0x0A, 0x00, 0x0A, 0x00}},
        {"one channel",
         send(qelta_select_channels, one_channel),
         CMD_SELECT_CHANNELS,
         {0x0A, 0x04, 0x08, 0x03, 0x10, 0x01}},
        {"no channel", send(qelta_select_channels, ChannelSelection{}), CMD_SELECT_CHANNELS, {}},
        {"negative f2 fills the 14 bytes",
         send(qelta_sensor_control, negative),
         CMD_SENSOR_CONTROL,
         {0x08, 0xC8, 0x01, 0x10, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01}},
        {"zero pair written",
         send(qelta_sensor_control, zero_pair),
         CMD_SENSOR_CONTROL,
         {0x2A, 0x04, 0x0A, 0x02, 0x00, 0x00}},
        {"pair",
         send(qelta_sensor_control, pair),
         CMD_SENSOR_CONTROL,
         {0x08, 0x03, 0x2A, 0x04, 0x0A, 0x02, 0x01, 0x02}},
        {"chosen zero f2", send(qelta_sensor_control, zero_f2), CMD_SENSOR_CONTROL, {0x10, 0x00}},
        {"chosen zero f3", send(qelta_sensor_control, zero_f3), CMD_SENSOR_CONTROL, {0x18, 0x00}},
        {"no choice", send(qelta_sensor_control, no_choice), CMD_SENSOR_CONTROL, {0x08, 0x01}},
        {"unknown choice",
         send(qelta_sensor_control, unknown_choice),
         CMD_SENSOR_CONTROL,
         {0x08, 0x01}},
        {"f4 of 14 bytes",
         send(qelta_sensor_control, control_f4(255, {127, 255, 127, 127})),
         CMD_SENSOR_CONTROL,
         {0x08, 0xFF, 0x01, 0x22, 0x09, 0x08, 0x7F, 0x10, 0xFF, 0x01, 0x18, 0x7F, 0x20, 0x7F}},
        {"324 bytes of filter blocks", send(qelta_set_filterblock_settings, full_filterblocks(1)),
         CMD_SET_FILTERBLOCK_SETTINGS, full_filterblocks_encoding()},
    };

    // The calls share one client and the hub keeps what it receives, so after case i there must be
    // exactly i + 1 requests. The assertion also stops the loop before back() could hit an empty
    // list or later counts drift.
    for (size_t i = 0; i < cases.size(); ++i) {
        const WireCase& c = cases[i];
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(c.call(client)) << last_error();
        const std::vector<Request> requests = hub.requests();
        ASSERT_EQ(requests.size(), i + 1);
        const Request& request = requests.back();
        EXPECT_EQ(request.code, c.code);
        EXPECT_EQ(request.payload(), c.payload);
        // Bytes 4 and 5 carry the length of the whole frame, high byte first, with 7 bytes on top
        // of the payload. The 324-byte case gives 331, stored as 0x01 0x4B, so it exercises both
        // bytes.
        const size_t claimed = size_t{request.frame[4]} << 8 | request.frame[5];
        EXPECT_EQ(claimed, 7 + c.payload.size());
    }
}

TEST_F(WrittenMessages, UnencodableMessageSendsNothingAtAll) {
    // Each count is one more than its array holds (4, 4 and 12), so the count must be refused
    // before any element beyond the array is read.
    DspParameters five_entries{};
    five_entries.entries_count = 5;
    ChannelSelection five_channels{};
    five_channels.entries_count = 5;
    FilterblockSettings thirteen_blocks{};
    thirteen_blocks.entries_count = 13;

    // The sensor control cases sit against the 14-byte case accepted above: raising the first
    // member of f4 from 127 to 128 costs one more varint byte and gives 3 + 2 + 10 = 15.
    const std::vector<std::pair<const char*, Call>> cases = {
        {"32 characters, no terminator", send(qelta_set_config, config_with_text(32))},
        {"five dsp entries", send(qelta_set_dsp_parameters, five_entries)},
        {"five channels", send(qelta_select_channels, five_channels)},
        {"thirteen filter blocks", send(qelta_set_filterblock_settings, thirteen_blocks)},
        {"420 bytes of filter blocks",
         send(qelta_set_filterblock_settings, full_filterblocks(1u << 28))},
        {"sensor control of 15 bytes",
         send(qelta_sensor_control, control_f4(255, {128, 255, 127, 127}))},
        {"sensor control of 26 bytes",
         send(qelta_sensor_control, control_f4(255, {4294967295u, 255, 4294967295u, 4294967295u}))},
    };
    // A refusal must leave the channel untouched: nothing pending and sequence number 0 still
    // unused, which shows that encoding fails before a request is registered.
    for (const auto& [name, call] : cases) {
        SCOPED_TRACE(name);
        EXPECT_FALSE(call(client));
        EXPECT_EQ(last_error(), "(unspecific)");
        EXPECT_EQ(client->channel.pending_total(), 0);
        EXPECT_EQ(client->channel.next_sequence(), 0);
    }

    // Bytes arrive in order: once the hub has answered a later request, anything sent before it
    // would have been received too. The later request is the first one, with sequence number 0.
    hub.reply_to(CMD_GET_LOSS_STATS, hub_frame(CMD_GET_LOSS_STATS));
    LossStats stats;
    ASSERT_TRUE(qelta_get_loss_stats(client, &stats)) << last_error();
    // The frame count alone could miss stray bytes, so the raw total is checked as well: 7 bytes
    // is one frame without payload.
    const std::vector<Request> requests = hub.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].code, CMD_GET_LOSS_STATS);
    EXPECT_EQ(requests[0].sequence, 0);
    EXPECT_EQ(hub.received().size(), 7u);
}
