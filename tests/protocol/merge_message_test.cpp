// `set --merge`: the given members are read over the current settings, and every other byte of
// the current settings stays as it was.
#include "settings_json.h"

#include <cmath>
#include <cstring>
#include <gtest/gtest.h>

using namespace pelkqelta::protocol;

namespace {

template <class Message>
void expect_same_bytes(const Message& want, const Message& got) {
    EXPECT_EQ(0, std::memcmp(&want, &got, sizeof want));
}

} // namespace

TEST(MergeMessage, ConfigKeepsWhatIsNotGivenBitForBit) {
    Config current;
    std::memset(&current, 0, sizeof current);
    current.f1 = 1;
    current.f3 = std::nanf(""); // has no JSON form: only a merge in place keeps it
    current.f4 = -INFINITY;
    std::strcpy(current.f6, "\xff"); // not UTF-8

    Config merged = current;
    merge_message(parse_json_text(R"({"f1": 9, "f5": 0.5})"), merged);
    Config want = current;
    want.f1 = 9;
    want.f5 = 0.5f;
    expect_same_bytes(want, merged);

    merge_message(parse_json_text(R"({"f6": "new"})"), merged);
    std::memset(want.f6, 0, sizeof want.f6);
    std::strcpy(want.f6, "new");
    expect_same_bytes(want, merged);

    // The same input is refused as by a complete set; a refused member is not written.
    EXPECT_THROW(merge_message(parse_json_text(R"({"f1": 300})"), merged), InputError);
    EXPECT_THROW(merge_message(parse_json_text(R"({"f9": 1})"), merged), InputError);
    EXPECT_EQ(9, merged.f1);
}

TEST(MergeMessage, EntriesMergeElementByElementAndNewOnesStartFromZero) {
    DspParameters current;
    std::memset(&current, 0xA5, sizeof current); // unused entries hold anything
    current.entries_count = 2;
    std::memset(current.entries, 0, 2 * sizeof current.entries[0]);
    current.entries[0].f1 = 1, current.entries[0].f2 = 0.25f;
    current.entries[1].f1 = 2, current.entries[1].f4 = 4;

    DspParameters merged = current;
    merge_message(parse_json_text(R"({"entries": []})"), merged);
    expect_same_bytes(current, merged);
    merge_message(parse_json_text(R"({})"), merged);
    expect_same_bytes(current, merged);

    merge_message(parse_json_text(R"({"entries": [{}, {"f2": 0.5}, {"f1": 9}]})"), merged);
    DspParameters want = current;
    want.entries_count = 3;
    want.entries[1].f2 = 0.5f;
    std::memset(&want.entries[2], 0, sizeof want.entries[2]);
    want.entries[2].f1 = 9;
    expect_same_bytes(want, merged);

    EXPECT_THROW(merge_message(parse_json_text(R"({"entries": [{}, {}, {}, {}, {}]})"), merged),
                 InputError);

    FilterblockSettings blocks;
    std::memset(&blocks, 0, sizeof blocks);
    blocks.entries_count = 1;
    blocks.entries[0].f1 = 1, blocks.entries[0].f7 = 7;
    merge_message(parse_json_text(R"({"entries": [{"f7": 9}]})"), blocks);
    EXPECT_EQ(1, blocks.entries_count);
    EXPECT_EQ(1, blocks.entries[0].f1);
    EXPECT_EQ(9u, blocks.entries[0].f7);
}
