// The message structures as C and C++ see them through the public header, and both against the
// documented layout that callers rely on.
#include "layout_rows.h"
#include "pelkqelta.h"
#include "support/member_places.h"

#include <gtest/gtest.h>
#include <map>
#include <string>
#include <utility>

namespace {

using pelkqelta::test::Place;

std::map<std::string, Place> c_rows() {
    std::map<std::string, Place> rows;
    for (size_t i = 0; i < c_layout_row_count; ++i) {
        rows[c_layout_rows[i].name] = {c_layout_rows[i].offset, c_layout_rows[i].size};
    }
    return rows;
}

// The public layout: structure sizes (offset 0) and member offsets and widths.
const std::map<std::string, Place> kDocumented = {
    {"Config", {0, 48}},
    {"Config.f1", {0, 1}},
    {"Config.f2", {1, 1}},
    {"Config.f3", {4, 4}},
    {"Config.f4", {8, 4}},
    {"Config.f5", {12, 4}},
    {"Config.f6", {16, 32}},
    {"DspEntry", {0, 16}},
    {"DspEntry.f1", {0, 1}},
    {"DspEntry.f2", {4, 4}},
    {"DspEntry.f3", {8, 4}},
    {"DspEntry.f4", {12, 4}},
    {"DspParameters", {0, 68}},
    {"DspParameters.entries_count", {0, 2}},
    {"DspParameters.entries", {4, 64}},
    {"FilterBlock", {0, 24}},
    {"FilterBlock.f1", {0, 1}},
    {"FilterBlock.f2", {1, 1}},
    {"FilterBlock.f3", {4, 4}},
    {"FilterBlock.f4", {8, 4}},
    {"FilterBlock.f5", {12, 4}},
    {"FilterBlock.f6", {16, 4}},
    {"FilterBlock.f7", {20, 4}},
    {"FilterblockSettings", {0, 292}},
    {"FilterblockSettings.entries_count", {0, 2}},
    {"FilterblockSettings.entries", {4, 288}},
    {"ChannelEntry", {0, 8}},
    {"ChannelEntry.f1", {0, 1}},
    {"ChannelEntry.f2", {1, 1}},
    {"ChannelEntry.f3", {4, 4}},
    {"ChannelSelection", {0, 36}},
    {"ChannelSelection.entries_count", {0, 2}},
    {"ChannelSelection.entries", {4, 32}},
    {"SensorControlF4", {0, 16}},
    {"SensorControlF4.f1", {0, 4}},
    {"SensorControlF4.f2", {4, 1}},
    {"SensorControlF4.f3", {8, 4}},
    {"SensorControlF4.f4", {12, 4}},
    {"SensorControlF5", {0, 2}},
    {"SensorControlF5.f1", {0, 2}},
    {"SensorControl", {0, 20}},
    {"SensorControl.f1", {0, 1}},
    {"SensorControl.which_choice", {2, 2}},
    {"SensorControl.choice", {4, 16}},
    {"SensorControl.choice.f2", {4, 4}},
    {"SensorControl.choice.f3", {4, 1}},
    {"SensorControl.choice.f4", {4, 16}},
    {"SensorControl.choice.f5", {4, 2}},
    {"LossStats", {0, 12}},
    {"LossStats.f1", {0, 4}},
    {"LossStats.f2", {4, 4}},
    {"LossStats.f3", {8, 4}},
    {"SensorEntryF3", {0, 12}},
    {"SensorEntryF3.f1", {0, 4}},
    {"SensorEntryF3.f2", {4, 2}},
    {"SensorEntryF3.f3", {8, 4}},
    {"SensorEntryF4F1F3", {0, 4}},
    {"SensorEntryF4F1F3.f1", {0, 2}},
    {"SensorEntryF4F1F3.f2", {2, 1}},
    {"SensorEntryF4F1F3.f3", {3, 1}},
    {"SensorEntryF4F1F8", {0, 12}},
    {"SensorEntryF4F1F8.f8", {0, 6}},
    {"SensorEntryF4F1F8.f10", {6, 6}},
    {"SensorEntryF4F1", {0, 100}},
    {"SensorEntryF4F1.f1", {0, 21}},
    {"SensorEntryF4F1.f2", {21, 21}},
    {"SensorEntryF4F1.has_f3", {42, 1}},
    {"SensorEntryF4F1.f3", {44, 4}},
    {"SensorEntryF4F1.has_f4", {48, 1}},
    {"SensorEntryF4F1.f4", {50, 4}},
    {"SensorEntryF4F1.f5", {54, 3}},
    {"SensorEntryF4F1.f6", {60, 4}},
    {"SensorEntryF4F1.f7", {64, 4}},
    {"SensorEntryF4F1.has_f8", {68, 1}},
    {"SensorEntryF4F1.f8", {70, 12}},
    {"SensorEntryF4F1.has_f9", {82, 1}},
    {"SensorEntryF4F1.f9", {84, 12}},
    {"SensorEntryF4F1.f10", {96, 1}},
    {"SensorEntryF4", {0, 104}},
    {"SensorEntryF4.which_choice", {0, 2}},
    {"SensorEntryF4.choice", {4, 100}},
    {"SensorEntryF4.choice.f1", {4, 100}},
    {"SensorEntryF5F4", {0, 2}},
    {"SensorEntryF5F4.f1", {0, 2}},
    {"SensorEntryF5F5", {0, 16}},
    {"SensorEntryF5F5.f1", {0, 4}},
    {"SensorEntryF5F5.f2", {4, 4}},
    {"SensorEntryF5F5.f3", {8, 4}},
    {"SensorEntryF5F5.f4", {12, 1}},
    {"SensorEntryF5F5.f5", {13, 1}},
    {"SensorEntryF5", {0, 32}},
    {"SensorEntryF5.f1", {0, 4}},
    {"SensorEntryF5.f2", {4, 4}},
    {"SensorEntryF5.f3", {8, 4}},
    {"SensorEntryF5.which_choice", {12, 2}},
    {"SensorEntryF5.choice", {16, 16}},
    {"SensorEntryF5.choice.f4", {16, 2}},
    {"SensorEntryF5.choice.f5", {16, 16}},
    {"SensorEntry", {0, 168}},
    {"SensorEntry.f1", {0, 4}},
    {"SensorEntry.f2", {4, 4}},
    {"SensorEntry.has_f3", {8, 1}},
    {"SensorEntry.f3", {12, 12}},
    {"SensorEntry.has_f4", {24, 1}},
    {"SensorEntry.f4", {28, 104}},
    {"SensorEntry.has_f5", {132, 1}},
    {"SensorEntry.f5", {136, 32}},
    {"SensorInfo", {0, 676}},
    {"SensorInfo.entries_count", {0, 2}},
    {"SensorInfo.entries", {4, 672}},
};

void expect_same_rows(const std::map<std::string, Place>& actual,
                      const std::map<std::string, Place>& expected, const char* what) {
    for (const auto& [name, place] : expected) {
        const auto found = actual.find(name);
        if (found == actual.end()) {
            ADD_FAILURE() << what << " lacks " << name;
            continue;
        }
        EXPECT_EQ(found->second.first, place.first) << what << ": offset of " << name;
        EXPECT_EQ(found->second.second, place.second) << what << ": size of " << name;
    }
    for (const auto& [name, place] : actual) {
        EXPECT_TRUE(expected.contains(name)) << what << " has an undocumented row " << name;
    }
}

} // namespace

TEST(MessageLayout, CSeesTheSameSizesAndOffsetsAsCpp) {
    expect_same_rows(c_rows(), pelkqelta::test::member_places(), "C");
}

TEST(MessageLayout, EveryStructureHasItsDocumentedLayout) {
    expect_same_rows(pelkqelta::test::member_places(), kDocumented, "C++");
}
