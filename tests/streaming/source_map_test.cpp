// The table of sources by SSRC answers as the ordered map it stands for: exactly the keys that
// hold a source are found, iterated in ascending order, erased and counted; no key outside 1..28
// ever reaches a place of the table.
#include "streaming/source_map.h"

#include <gtest/gtest.h>
#include <memory>
#include <stdexcept>
#include <vector>

using pelkqelta::RtpSourceReceiver;
using pelkqelta::SourceMap;

namespace {

std::shared_ptr<RtpSourceReceiver> a_source() {
    return std::make_shared<RtpSourceReceiver>(nullptr, 8);
}

std::vector<uint32_t> keys_of(const SourceMap& map) {
    std::vector<uint32_t> keys;
    for (const auto& [ssrc, source] : map) {
        EXPECT_NE(source, nullptr) << "SSRC " << ssrc;
        keys.push_back(ssrc);
    }
    return keys;
}

TEST(SourceMap, HoldsExactlyTheKeysGivenASource) {
    SourceMap map;
    EXPECT_TRUE(map.empty());
    EXPECT_EQ(map.begin(), map.end());
    // Registered out of order, and one place assigned an empty owner, which is no entry.
    for (const uint32_t ssrc : {28U, 1U, 12U})
        map[ssrc] = a_source();
    map[5] = nullptr;
    EXPECT_EQ(keys_of(map), (std::vector<uint32_t>{1, 12, 28}));
    EXPECT_EQ(map.size(), 3U);

    const struct {
        uint32_t ssrc;
        bool held;
    } keys[] = {{0, false},          {1, true},          {2, false},  {5, false},
                {12, true},          {28, true},         {29, false}, {0x0100000C, false},
                {0x80000001, false}, {0xFFFFFFFF, false}};
    const SourceMap& read_only = map;
    for (const auto& k : keys) {
        SCOPED_TRACE("SSRC " + std::to_string(k.ssrc));
        EXPECT_EQ(map.find(k.ssrc) != map.end(), k.held);
        EXPECT_EQ(read_only.find(k.ssrc) != read_only.end(), k.held);
        EXPECT_EQ(map.source_for(k.ssrc) != nullptr, k.held);
        if (k.held) {
            EXPECT_EQ(map.find(k.ssrc)->first, k.ssrc);
            EXPECT_EQ(map.at(k.ssrc).get(), map.source_for(k.ssrc));
        } else {
            EXPECT_THROW(static_cast<void>(map.at(k.ssrc)), std::out_of_range);
        }
        if (k.ssrc == 0 || k.ssrc > 28) {
            EXPECT_THROW(map[k.ssrc], std::out_of_range);
        }
    }

    // Erasing removes one key and no other; a key without a source erases nothing.
    EXPECT_EQ(map.erase(12), 1U);
    EXPECT_EQ(map.erase(12), 0U);
    EXPECT_EQ(map.erase(0), 0U);
    EXPECT_EQ(map.erase(29), 0U);
    EXPECT_EQ(keys_of(map), (std::vector<uint32_t>{1, 28}));
    EXPECT_EQ(map.size(), 2U);
}

} // namespace
