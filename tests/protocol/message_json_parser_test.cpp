// Parsing a message's JSON text: the size limit, the refusal at the first unknown member, and
// values that the parse keeps exactly as the general parser would.
#include "message_json_parser.h"
#include "settings_json.h"

#include <cmath>
#include <cstring>
#include <gtest/gtest.h>
#include <string>

using namespace pelkqelta::protocol;

namespace {

template <class Message>
std::string refusal(const std::string& text) {
    Message message;
    try {
        read_message(parse_message_json(text, message_type<Message>()), message);
    } catch (const InputError& error) {
        return error.what();
    }
    return "(accepted)";
}

} // namespace

TEST(MessageJsonParser, TextUpToTheLimitIsReadAndOneByteMoreIsRefusedNamingTheLimit) {
    std::string text = R"({"f1": 7})";
    text.resize(max_message_json_bytes, ' ');
    Config config;
    read_message(parse_message_json(text, message_type<Config>()), config);
    EXPECT_EQ(7, config.f1);

    text += ' ';
    EXPECT_EQ("input: more than 1048576 bytes (1 MiB), the most JSON text of one message",
              refusal<Config>(text));
}

TEST(MessageJsonParser, TheLongestFormOfEveryMessageIsFarBelowTheLimit) {
    // Every byte 0x9F: texts that are not UTF-8 (hex, twice their length), floats with long
    // decimals, every optional member present and every entry count past its capacity.
    for (const MessageType* type : message_types()) {
        std::string bytes(type->size, '\x9f');
        const std::size_t length = json_text(structure_json(*type, bytes.data())).size();
        EXPECT_LT(length, max_message_json_bytes / 10) << type->name;
    }
}

TEST(MessageJsonParser, TheFirstUnknownMemberEndsTheParse) {
    const struct {
        const char* input;
        const char* expected;
    } cases[] = {
        // Nothing after the unknown member is parsed: neither its malformed rest nor the
        // 50,000 members that would have followed.
        {R"({"f1": 1, "zz": 0, "f1": nonsense)",
         "zz: unknown field (known: f1, f2, f3, f4, f5, f6)"},
        // In written order, nested members included.
        {R"({"f6": {"hex": "41", "text": 1}, "zz": 0})", "f6.text: unknown field (known: hex)"},
        {R"({"f3": {"bits": "3f800000", "zz": 0}})", "f3.zz: unknown field (known: bits)"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.expected, refusal<Config>(c.input)) << c.input;
    EXPECT_EQ("entries[1].f9: unknown field (known: f1, f2, f3, f4)",
              refusal<DspParameters>(R"({"entries": [{}, {"f9": 1}], "zz": 0})"));

    std::string many = R"({"zz": 0)";
    for (int i = 0; i < 50000; ++i)
        many += ", \"m" + std::to_string(i) + "\": 0";
    EXPECT_EQ("zz: unknown field (known: f1, f2, f3, f4, f5, f6)", refusal<Config>(many + "}"));
}

TEST(MessageJsonParser, ContainersWhereNoneBelongsAreRefusedByTheirType) {
    // What such a container holds is not kept, which must not change what is refused.
    const struct {
        const char* input;
        const char* expected;
    } cases[] = {
        {R"({"f2": {"a": 1, "b": {"c": [1, {"d": 2}]}}})",
         "f2: must be true or false, not an object"},
        {R"({"f1": {"a": 1}})", "f1: must be a whole number (0..255), not an object"},
        {R"({"f1": [{"a": 1}]})", "f1: must be a whole number (0..255), not an array"},
        {R"({"f6": {"hex": {"a": 1}}})", "f6.hex: must be a string of hex digits, not an object"},
        {R"([{"a": 1}])", "input: must be a JSON object, not an array"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.expected, refusal<Config>(c.input)) << c.input;

    // Nested 100,000 deep, costing no more than the text's length.
    const std::string deep = std::string(100000, '[') + std::string(100000, ']');
    EXPECT_EQ("f3: must be a number, not an array", refusal<Config>(R"({"f3": )" + deep + "}"));
    EXPECT_EQ("entries[0]: must be a JSON object, not an array",
              refusal<DspParameters>(R"({"entries": [)" + deep + "]}"));
}

TEST(MessageJsonParser, ReadsWhatTheGeneralParserReads) {
    const char* texts[] = {
        R"({"f1": 1, "f1": 200, "f3": 2.5, "f4": {"bits": "7fc00001"}, "f6": {"hex": "ff41"}})",
        R"({"f2": true, "f3": -1e-3, "f5": 16777217, "f6": "gr\u00fc\u00df"})",
    };
    for (const char* text : texts) {
        Config general, guided;
        read_message(parse_json_text(text), general);
        read_message(parse_message_json(text, message_type<Config>()), guided);
        EXPECT_EQ(0, std::memcmp(&general, &guided, sizeof general)) << text;
    }
    const char* entries = R"({"entries": [{"f1": 3, "f2": 0.5}, {}, {"f4": 4294967295}]})";
    DspParameters general, guided;
    read_message(parse_json_text(entries), general);
    read_message(parse_message_json(entries, message_type<DspParameters>()), guided);
    EXPECT_EQ(0, std::memcmp(&general, &guided, sizeof general));
}

TEST(MessageJsonParser, MinusZeroIsNegativeZeroForAFloatAndZeroForASignedMember) {
    Config config;
    read_message(parse_message_json(R"({"f3": -0})", message_type<Config>()), config);
    EXPECT_EQ(0.0f, config.f3);
    EXPECT_TRUE(std::signbit(config.f3));

    SensorControl control;
    read_message(parse_message_json(R"({"choice": {"f2": -0}})", message_type<SensorControl>()),
                 control);
    EXPECT_EQ(0, control.choice.f2);
}
