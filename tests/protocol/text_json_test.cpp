// Text members as JSON: UTF-8 texts stay strings, any other bytes travel as hex, and both forms
// read back into the very same bytes.
#include "settings_json.h"
#include "text_json.h"

#include <cstring>
#include <gtest/gtest.h>
#include <string>

using namespace pelkqelta::protocol;

namespace {

struct TextCase {
    std::string bytes;
    Json form; // what text_json() must give
};

// Reads `json` as the f6 text of a configuration, through the whole message reader.
std::string f6_read_back(const Json& json) {
    Config config;
    std::memset(&config, 0x5A, sizeof config);
    read_message(Json{{"f6", json}}, config);
    return std::string(config.f6, strnlen(config.f6, sizeof config.f6));
}

} // namespace

TEST(TextJson, UTF8IsAStringAndEverythingElseHexAndBothReadBack) {
    const TextCase cases[] = {
        {"", ""},
        {"plain", "plain"},
        {"gr\xc3\xbc\xc3\x9f"
         "e \xe2\x82\xac \xf0\x9f\x98\x80",
         "gr\xc3\xbc\xc3\x9f"
         "e \xe2\x82\xac \xf0\x9f\x98\x80"},
        {"\xef\xbf\xbf\xf4\x8f\xbf\xbf", "\xef\xbf\xbf\xf4\x8f\xbf\xbf"}, // U+FFFF, U+10FFFF
        {"\xff\xfe"
         "A",
         {{"hex", "fffe41"}}},
        {"ok\x80", {{"hex", "6f6b80"}}},             // continuation byte without a lead
        {"\xc0\x80", {{"hex", "c080"}}},             // overlong NUL
        {"\xc1\xbf", {{"hex", "c1bf"}}},             // overlong U+007F
        {"\xe0\x9f\xbf", {{"hex", "e09fbf"}}},       // overlong three-byte form
        {"\xed\xa0\x80", {{"hex", "eda080"}}},       // surrogate U+D800
        {"\xf0\x8f\xbf\xbf", {{"hex", "f08fbfbf"}}}, // overlong four-byte form
        {"\xf4\x90\x80\x80", {{"hex", "f4908080"}}}, // U+110000
        {"\xf5\x80\x80\x80", {{"hex", "f5808080"}}},
        {"ab\xe2\x82", {{"hex", "6162e282"}}}, // cut short at the end
        {"\xe2\x28\xa1", {{"hex", "e228a1"}}}, // second byte not a continuation
        {"0123456789012345678901234567890\xff",
         {{"hex", "3031323334353637383930313233343536373"
                  "8393031323334353637383930ff"}}},
    };
    for (const auto& c : cases) {
        char text[40] = {};
        std::memcpy(text, c.bytes.data(), c.bytes.size());
        const Json form = text_json(text, c.bytes.size() < 32 ? 32 : c.bytes.size());
        EXPECT_EQ(c.form, form) << testing::PrintToString(c.bytes);
        const std::string printed = form.dump(); // a JSON writer must take it
        if (c.bytes.size() > 31) continue;       // too long for f6, checked below
        EXPECT_EQ(c.bytes, f6_read_back(parse_json_text(printed)))
            << testing::PrintToString(c.bytes);
    }
}

TEST(TextJson, HexFormIsAcceptedForAnyTextAndInEitherCase) {
    EXPECT_EQ("AB", f6_read_back(Json{{"hex", "4142"}}));
    EXPECT_EQ("\xab\xcd", f6_read_back(Json{{"hex", "ABcd"}}));
    EXPECT_EQ("", f6_read_back(Json{{"hex", ""}}));
    // A text at the end of its array holds no NUL: the capacity ends it.
    char full[21];
    std::memset(full, 'x', sizeof full);
    EXPECT_EQ(Json(std::string(21, 'x')), text_json(full, sizeof full));
}
