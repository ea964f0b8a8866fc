// The JSON form of every message: what it looks like, that it reads back into the same bytes,
// and that input which does not fit is refused with the member's path.
#include "message_json.h"
#include "message_json_parser.h"
#include "settings_json.h"
#include "support/zeroed.h"

#include <cctype>
#include <cstring>
#include <gtest/gtest.h>
#include <string>

using namespace pelkqelta::protocol;
using pelkqelta::test::zeroed;

namespace {

// Writes `message` as JSON text, reads the text back and expects the very same bytes.
template <class Message>
void expect_round_trip(const Message& message) {
    // The compact dump is also what a failure prints, so the offending member can be looked up in
    // it.
    const std::string text = message_json(message).dump();
    auto back = zeroed<Message>();
    std::memset(&back, 0xA5, sizeof back); // reading must not depend on what was there
    read_message(parse_json_text(text), back);
    // Compares raw bytes instead of members, so padding, unused array entries and unselected
    // choices count too. A caller must pass a message in which all of these are zero, since the
    // JSON text carries none of them and reading has to produce zeros there.
    const auto* want = reinterpret_cast<const unsigned char*>(&message);
    const auto* got = reinterpret_cast<const unsigned char*>(&back);
    for (size_t offset = 0; offset < sizeof message; ++offset)
        if (want[offset] != got[offset]) {
            // int{} makes the bytes print as numbers, not as characters.
            ADD_FAILURE() << "first difference at byte " << offset << " of " << sizeof message
                          << ": " << int{want[offset]} << " became " << int{got[offset]} << "\n"
                          << text;
            // Stops at the first difference, because one misread member can shift or spoil many
            // later bytes and would flood the log.
            return;
        }
}

// Returns the text of the InputError that the input causes. Parsing and reading both happen inside
// the try, so a syntax error and a misfit member come back the same way. An exception of another
// type is not caught here and fails the running test.
template <class Message>
std::string refusal(const std::string& text) {
    auto message = zeroed<Message>();
    try {
        read_message(parse_message_json(text, message_type<Message>()), message);
    } catch (const InputError& error) {
        return error.what();
    }
    // Equals none of the expected texts, so input that is wrongly accepted fails the comparison in
    // NamesTheMember.
    return "(accepted)";
}

// Member by member, so that padding bytes keep the zeros the structure started with (assigning
// a braced temporary may copy its indeterminate padding).
void set(SensorEntryF3& m, uint32_t f1, uint16_t f2, uint32_t f3) {
    m.f1 = f1, m.f2 = f2, m.f3 = f3;
}
void set(SensorEntryF5F5& m, uint32_t f1, uint32_t f2, uint32_t f3, uint8_t f4, uint8_t f5) {
    m.f1 = f1, m.f2 = f2, m.f3 = f3, m.f4 = f4, m.f5 = f5;
}
void set(DspEntry& m, uint8_t f1, float f2, float f3, uint32_t f4) {
    m.f1 = f1, m.f2 = f2, m.f3 = f3, m.f4 = f4;
}
void set(FilterBlock& m, uint8_t f1, uint8_t f2, float f3, float f4, float f5, uint32_t f6,
         uint32_t f7) {
    m.f1 = f1, m.f2 = f2, m.f3 = f3, m.f4 = f4, m.f5 = f5, m.f6 = f6, m.f7 = f7;
}
void set(ChannelEntry& m, uint8_t f1, bool f2, uint32_t f3) {
    m.f1 = f1, m.f2 = f2, m.f3 = f3;
}
void set(SensorControlF4& m, uint32_t f1, uint8_t f2, uint32_t f3, uint32_t f4) {
    m.f1 = f1, m.f2 = f2, m.f3 = f3, m.f4 = f4;
}

// Every member is set to something other than zero, which LeftOutMembersReadAsZero relies on to
// notice a value that survives.
Config full_config() {
    auto config = zeroed<Config>();
    // The top of the range 0..255; the refusal cases below start at 256.
    config.f1 = 255;
    config.f2 = true;
    // Has no exact binary form, so it comes back bit for bit only if the text holds enough digits.
    config.f3 = 0.1f;
    config.f4 = -3.5e30f;
    config.f5 = 1e-40f;                                        // subnormal
    std::strcpy(config.f6, "0123456789012345678901234567890"); // 31 characters, the most
    return config;
}

// The four entries differ so that optional parts and choices occur in several combinations. Entry
// 0 has f3, and f4 with its choice, but no f5. Entry 1 lacks f3 and has f4 with its choice and f5
// with choice 4. Entry 2 lacks f4 and has f5 with choice 5. Entry 3 has f3, f4 and f5, the last
// two with no choice made.
SensorInfo full_sensor_info() {
    auto info = zeroed<SensorInfo>();
    info.entries_count = 4;
    for (uint16_t i = 0; i < 4; ++i) {
        SensorEntry& entry = info.entries[i];
        // Runs from the largest 32-bit value, 4294967295, down to 4294967292, all beyond the
        // signed range.
        entry.f1 = 4294967295u - i;
        entry.f2 = i;
        // Absent sub-messages stay zero: their members have no JSON form to come back from.
        entry.has_f3 = i != 1;
        if (entry.has_f3) set(entry.f3, 7, 65535, 9);
        entry.has_f4 = i != 2;
        // Entry 2 gets 0 here as well, which matters because its f4 is absent and must stay all
        // zero.
        entry.f4.which_choice = i < 2 ? 1 : 0;
        if (entry.f4.which_choice == 1) {
            SensorEntryF4F1& f1 = entry.f4.choice.f1;
            std::strcpy(f1.f1, "abcdefghijklmnopqrst"); // 20 characters, the most
            std::strcpy(f1.f2, i == 1 ? "x\xff" : "x"); // not UTF-8: travels as hex
            f1.has_f3 = true;
            f1.f3 = {65535, 255, 1};
            // Present in entry 0 only, while f9 below is present in entry 1 only, so both are
            // tested there and missing.
            f1.has_f4 = i == 0;
            if (f1.has_f4) f1.f4 = {1, 2, 3};
            f1.f5[0] = 1, f1.f5[1] = 2, f1.f5[2] = 255;
            f1.f6 = 6;
            f1.f7 = 7;
            f1.has_f8 = true;
            f1.f8 = {{1, 2, 3}, {4, 5, 65535}};
            f1.has_f9 = i == 1;
            if (f1.has_f9) f1.f9 = {{9, 9, 9}, {0, 0, 0}};
            f1.f10 = true;
        }
        entry.has_f5 = i != 0;
        // Entry 0 has no f5, so nothing may be stored in it; a value left there could not come
        // back from the text.
        if (!entry.has_f5) continue;
        entry.f5.f1 = 1;
        entry.f5.f2 = 2;
        entry.f5.f3 = 3;
        entry.f5.which_choice = i == 1 ? 4 : i == 2 ? 5 : 0;
        if (entry.f5.which_choice == 4) entry.f5.choice.f4 = {{200, 201}};
        // Uses set() for the reason given above it: padding inside this choice keeps its zeros.
        if (entry.f5.which_choice == 5) set(entry.f5.choice.f5, 1, 2, 4294967295u, 255, 254);
    }
    return info;
}

} // namespace

TEST(JsonMapping, EveryMessageReadsBackIntoTheSameBytes) {
    expect_round_trip(full_config());
    // The opposite extreme: zero numbers, false and an empty text must survive as well.
    expect_round_trip(zeroed<Config>());

    auto dsp = zeroed<DspParameters>();
    // Four is the most entries this message holds; the refusal cases try five.
    dsp.entries_count = 4;
    for (int i = 0; i < 4; ++i)
        set(dsp.entries[i], static_cast<uint8_t>(250 + i), 1.25f * i, -0.3f, 4000000000u + i);
    expect_round_trip(dsp);

    auto blocks = zeroed<FilterblockSettings>();
    // Again the full capacity, with thirteen refused below.
    blocks.entries_count = 12;
    for (int i = 0; i < 12; ++i)
        set(blocks.entries[i], static_cast<uint8_t>(i), 255, 1e10f, -1e-10f, 3.14159f,
            static_cast<uint32_t>(i), 4294967295u);
    expect_round_trip(blocks);
    blocks.entries_count = 0;
    // Lowering the count is not enough. Only the counted entries are written as JSON, so the
    // twelve old ones would remain in the original, be missing from the copy, and fail the byte
    // comparison.
    std::memset(blocks.entries, 0, sizeof blocks.entries);
    expect_round_trip(blocks);

    auto channels = zeroed<ChannelSelection>();
    // Entry 1 is deliberately left zero between two filled ones: it must still be written, or
    // entry 2 would come back in its place.
    channels.entries_count = 3;
    set(channels.entries[0], 1, true, 100);
    set(channels.entries[2], 255, false, 4294967295u);
    expect_round_trip(channels);

    // 0 selects no member, and 2 to 5 select f2 to f5.
    for (uint16_t which : {0, 2, 3, 4, 5}) {
        // A fresh message each round, so no bytes of the previous choice linger where the JSON
        // would not mention them.
        auto control = zeroed<SensorControl>();
        control.f1 = 9;
        control.which_choice = which;
        // The smallest 32-bit signed value, -2147483648. It is written as a subtraction because
        // the literal 2147483648 does not fit a 32-bit int.
        if (which == 2) control.choice.f2 = -2147483647 - 1;
        if (which == 3) control.choice.f3 = 255;
        if (which == 4) set(control.choice.f4, 4294967295u, 255, 0, 1);
        if (which == 5) control.choice.f5 = {{0, 255}};
        expect_round_trip(control);
    }

    auto stats = zeroed<LossStats>();
    stats.f1 = 1;
    stats.f3 = 4294967295u;
    expect_round_trip(stats);

    expect_round_trip(full_sensor_info());
}

TEST(JsonMapping, TextShowsMembersInOrderWithEntriesAndChoiceAsWritten) {
    // Floats appear in a short form that still identifies them: 0.1f widened to double would print
    // as 0.10000000149011612, but the text must say 0.1.
    EXPECT_EQ(R"({"f1":255,"f2":true,"f3":0.1,"f4":-3.5e+30,"f5":1e-40,)"
              R"("f6":"0123456789012345678901234567890"})",
              message_json(full_config()).dump());

    auto channels = zeroed<ChannelSelection>();
    channels.entries_count = 1;
    set(channels.entries[0], 2, true, 7);
    // The count has no member of its own; it shows only as the length of the array. Given as
    // input, entries_count is refused as an unknown field.
    EXPECT_EQ(R"({"entries":[{"f1":2,"f2":true,"f3":7}]})", message_json(channels).dump());

    auto control = zeroed<SensorControl>();
    control.which_choice = 5;
    control.choice.f5 = {{1, 2}};
    // The selected member's name is the single key inside choice, so which_choice 5 becomes "f5"
    // and the number itself is not written.
    EXPECT_EQ(R"({"f1":0,"choice":{"f5":{"f1":[1,2]}}})", message_json(control).dump());
    control.which_choice = 7; // no member of choice: nothing of it is written
    EXPECT_EQ(R"({"f1":0})", message_json(control).dump());

    // Absent sub-messages are left out; present ones appear even when all zero.
    auto entry = zeroed<SensorEntry>();
    entry.has_f5 = true;
    // f5.which_choice is still 0, so f5 shows its three plain members and no choice.
    EXPECT_EQ(R"({"f1":0,"f2":0,"f5":{"f1":0,"f2":0,"f3":0}})", message_json(entry).dump());
}

TEST(JsonMapping, LeftOutMembersReadAsZero) {
    // Begins with a full message, so any member that reading merely skipped would keep its old
    // value and differ from the zeros expected.
    auto config = full_config();
    read_message(parse_json_text(R"({"f3": 2})"), config);
    auto expected = zeroed<Config>();
    expected.f3 = 2;
    // Comparing all bytes also covers the characters of f6 behind its terminator, which a string
    // comparison would miss.
    EXPECT_EQ(0, std::memcmp(&expected, &config, sizeof config));
}

struct RefusalCase {
    // Selects the message type in NamesTheMember; a name not listed there is read as SensorInfo,
    // which is how "sensor" works.
    const char* message;
    const char* input;
    // The complete error text, compared whole, so rewording a message in the reader means changing
    // it here too.
    const char* expected;
};

// Names the case in test lists by its message and its input, reduced to letters, digits, '.'
// and '-': "dsp:entries_f4_4294967296".
void PrintTo(const RefusalCase& c, std::ostream* out) {
    // GoogleTest finds this function through the namespace of RefusalCase, so the two must stay in
    // the same one. Tracing {"f1": -1} for config: the leading brace and quote add nothing, the
    // characters between f1 and -1 become one underscore, and the result is "config:f1_-1".
    std::string name;
    for (const char* p = c.input; *p != '\0'; ++p) {
        // The cast is needed because isalnum is undefined for negative char values other than EOF.
        const bool plain = std::isalnum(static_cast<unsigned char>(*p)) || *p == '.' || *p == '-';
        if (plain)
            name += *p;
        else if (!name.empty() && name.back() != '_')
            name += '_';
    }
    // Drops the underscore that closing quotes and brackets leave at the end.
    while (!name.empty() && name.back() == '_')
        name.pop_back();
    *out << c.message << ":" << name;
}

// Adds nothing to its base; it gives the test body and the list of cases a common suite name.
class JsonRefusal : public testing::TestWithParam<RefusalCase> {};

TEST_P(JsonRefusal, NamesTheMember) {
    const RefusalCase& c = GetParam();
    // Copied into a std::string so that the comparisons below look at the characters and not at
    // pointers.
    const std::string message = c.message;
    std::string got;
    if (message == "config")
        got = refusal<Config>(c.input);
    else if (message == "dsp")
        got = refusal<DspParameters>(c.input);
    else if (message == "filterblocks")
        got = refusal<FilterblockSettings>(c.input);
    else if (message == "channels")
        got = refusal<ChannelSelection>(c.input);
    else if (message == "control")
        got = refusal<SensorControl>(c.input);
    else if (message == "loss")
        got = refusal<LossStats>(c.input);
    else
        got = refusal<SensorInfo>(c.input);
    // The input is printed as well, because the case name has lost its punctuation.
    EXPECT_EQ(c.expected, got) << c.input;
}

// Many cases sit one step past a limit: 256 for a byte, 4294967296 unsigned, 2147483648 signed, 32
// bytes of text. Whole numbers are judged by spelling, so 1e2 is refused although it equals 100.
// 1e39 exceeds the largest float, about 3.4e38, but fits a double, so its error can name the
// member. The 32-byte hex text also begins with a zero byte, yet the length is what gets reported,
// which fixes the order of those two checks. Paths join members with dots and give array positions
// from 0 in brackets.
INSTANTIATE_TEST_SUITE_P(
    EveryKindOfMisfit, JsonRefusal,
    testing::Values(
        RefusalCase{"config", R"({"f1": 256})", "f1: 256 is out of range (0..255)"},
        RefusalCase{"config", R"({"f1": -1})", "f1: -1 is out of range (0..255)"},
        RefusalCase{"config", R"({"f1": 1.5})", "f1: 1.5 is not a whole number (0..255)"},
        // Numbers are quoted as written, not as the double they became.
        RefusalCase{"config", R"({"f1": -0})", "f1: -0 is out of range (0..255)"},
        RefusalCase{"config", R"({"f1": 1e2})", "f1: 1e2 is not a whole number (0..255)"},
        RefusalCase{"config", R"({"f1": 2.50})", "f1: 2.50 is not a whole number (0..255)"},
        RefusalCase{"dsp", R"({"entries": [{"f4": 18446744073709551616}]})",
                    "entries[0].f4: 18446744073709551616 is out of range (0..4294967295)"},
        RefusalCase{"control", R"({"choice": {"f2": 1E0}})",
                    "choice.f2: 1E0 is not a whole number (-2147483648..2147483647)"},
        RefusalCase{"control", R"({"choice": {"f5": {"f1": [1, 2e0]}}})",
                    "choice.f5.f1[1]: 2e0 is not a whole number (0..255)"},
        RefusalCase{"config", R"({"f1": "3"})",
                    "f1: must be a whole number (0..255), not a string"},
        RefusalCase{"config", R"({"f2": 1})", "f2: must be true or false, not a number"},
        RefusalCase{"config", R"({"f3": 1e39})", "f3: 1e39 is out of range of a float"},
        RefusalCase{"config", R"({"f3": -3.5e38})", "f3: -3.5e38 is out of range of a float"},
        RefusalCase{"config", R"({"f4": null})", "f4: must be a number, not null"},
        RefusalCase{"config", R"({"f6": "0123456789012345678901234567890X"})",
                    "f6: text of 32 bytes is longer than 31"},
        RefusalCase{"config", R"({"f6": "a\u0000b"})", "f6: text contains a NUL character"},
        RefusalCase{"config", R"({"f6": {"hex": "414"}})", "f6.hex: odd number of hex digits (3)"},
        RefusalCase{"config", R"({"f6": {"hex": "41zz"}})",
                    "f6.hex: \"zz\" at offset 2 is not two hex digits"},
        RefusalCase{"config", R"({"f6": {"hex": "4100"}})", "f6: text contains a NUL character"},
        RefusalCase{"config", R"({"f6": {"hex": 65}})",
                    "f6.hex: must be a string of hex digits, not a number"},
        RefusalCase{"config", R"({"f6": {}})",
                    "f6: a text given as an object needs its hex member"},
        RefusalCase{"config", R"({"f6": {"hex": "41", "text": "A"}})",
                    "f6.text: unknown field (known: hex)"},
        RefusalCase{"config", R"({"f6": ["A"]})",
                    "f6: must be a string or {\"hex\": \"...\"}, not an array"},
        RefusalCase{
            "config",
            R"({"f6": {"hex": "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f"}})",
            "f6: text of 32 bytes is longer than 31"},
        RefusalCase{"config", R"({"f7": 0})", "f7: unknown field (known: f1, f2, f3, f4, f5, f6)"},
        RefusalCase{"config", R"([1])", "input: must be a JSON object, not an array"},
        RefusalCase{"config", R"({"f1": 1)",
                    "invalid JSON: parse error at line 1, column 9: syntax error while parsing "
                    "object - unexpected end of input; expected '}'"},
        RefusalCase{"dsp", R"({"entries": [{}, {}, {}, {}, {}]})",
                    "entries: 5 elements are more than the 4 it can hold"},
        RefusalCase{"dsp", R"({"entries": [{}, {"f4": 4294967296}]})",
                    "entries[1].f4: 4294967296 is out of range (0..4294967295)"},
        RefusalCase{"dsp", R"({"entries": [{"f5": 0}]})",
                    "entries[0].f5: unknown field (known: f1, f2, f3, f4)"},
        RefusalCase{"dsp", R"({"entries": {"f1": 1}})", "entries: must be an array, not an object"},
        RefusalCase{"dsp", R"({"entries_count": 1})",
                    "entries_count: unknown field (known: entries)"},
        RefusalCase{"filterblocks", R"({"entries": [{},{},{},{},{},{},{},{},{},{},{},{},{}]})",
                    "entries: 13 elements are more than the 12 it can hold"},
        RefusalCase{"filterblocks", R"({"entries": [{"f2": 256}]})",
                    "entries[0].f2: 256 is out of range (0..255)"},
        RefusalCase{"channels", R"({"entries": [{"f2": "yes"}]})",
                    "entries[0].f2: must be true or false, not a string"},
        RefusalCase{"control", R"({"choice": {"f2": 1, "f3": 2}})",
                    "choice: must hold exactly one of f2, f3, f4, f5"},
        RefusalCase{"control", R"({"choice": {}})",
                    "choice: must hold exactly one of f2, f3, f4, f5"},
        RefusalCase{"control", R"({"choice": {"f2": 2147483648}})",
                    "choice.f2: 2147483648 is out of range (-2147483648..2147483647)"},
        RefusalCase{"control", R"({"choice": {"f2": -2147483649}})",
                    "choice.f2: -2147483649 is out of range (-2147483648..2147483647)"},
        RefusalCase{"control", R"({"choice": {"f4": {"f2": 256}}})",
                    "choice.f4.f2: 256 is out of range (0..255)"},
        RefusalCase{"control", R"({"choice": {"f5": {"f1": [1, 2, 3]}}})",
                    "choice.f5.f1: must have exactly 2 elements, not 3"},
        RefusalCase{"control", R"({"choice": {"f5": {"f1": [1, 256]}}})",
                    "choice.f5.f1[1]: 256 is out of range (0..255)"},
        RefusalCase{"control", R"({"choice": {"f6": 1}})",
                    "choice.f6: unknown field (known: f2, f3, f4, f5)"},
        RefusalCase{"loss", R"({"f3": -5})", "f3: -5 is out of range (0..4294967295)"},
        RefusalCase{"sensor", R"({"entries": [{"f3": {"f2": 65536}}]})",
                    "entries[0].f3.f2: 65536 is out of range (0..65535)"},
        RefusalCase{
            "sensor",
            R"({"entries": [{}, {"f4": {"choice": {"f1": {"f1": "abcdefghijklmnopqrstu"}}}}]})",
            "entries[1].f4.choice.f1.f1: text of 21 bytes is longer than 20"},
        RefusalCase{"sensor", R"({"entries": [{"f4": {"choice": {"f1": {"f2": {"hex": "f"}}}}}]})",
                    "entries[0].f4.choice.f1.f2.hex: odd number of hex digits (1)"},
        RefusalCase{"sensor",
                    R"({"entries": [{"f4": {"choice": {"f1": {"f8": {"f10": [1, 2]}}}}}]})",
                    "entries[0].f4.choice.f1.f8.f10: must have exactly 3 elements, not 2"},
        RefusalCase{"sensor", R"({"entries": [{"f5": {"choice": {"f4": {}, "f5": {}}}}]})",
                    "entries[0].f5.choice: must hold exactly one of f4, f5"}));

// An array of numbers stays on one line even inside nested objects, while each object level
// indents by two spaces.
TEST(JsonText, IndentsObjectsAndKeepsPlainArraysOnOneLine) {
    auto control = zeroed<SensorControl>();
    control.f1 = 1;
    control.which_choice = 5;
    control.choice.f5 = {{3, 4}};
    EXPECT_EQ("{\n"
              "  \"f1\": 1,\n"
              "  \"choice\": {\n"
              "    \"f5\": {\n"
              "      \"f1\": [3, 4]\n"
              "    }\n"
              "  }\n"
              "}",
              json_text(message_json(control)));

    auto channels = zeroed<ChannelSelection>();
    // With no entries the array is still written, and its brackets stay together.
    EXPECT_EQ("{\n  \"entries\": []\n}", json_text(message_json(channels)));
    // Arrays of objects are the other case: each element starts on its own line. Both entries are
    // zero, so only the layout is under test.
    channels.entries_count = 2;
    EXPECT_EQ("{\n"
              "  \"entries\": [\n"
              "    {\n"
              "      \"f1\": 0,\n"
              "      \"f2\": false,\n"
              "      \"f3\": 0\n"
              "    },\n"
              "    {\n"
              "      \"f1\": 0,\n"
              "      \"f2\": false,\n"
              "      \"f3\": 0\n"
              "    }\n"
              "  ]\n"
              "}",
              json_text(message_json(channels)));
    // The text reads back as the same document.
    const Json info = message_json(full_sensor_info());
    // Compares parsed documents, not text, so indentation plays no part. The sensor message suits
    // this because it mixes deep nesting, number arrays and a text given as hex.
    EXPECT_EQ(info, parse_json_text(json_text(info)));
}
