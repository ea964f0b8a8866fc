// The message structures as C and C++ see them through the public header, and both against the
// frozen layout that callers rely on, as the reviewed ABI baseline records it.
#include "layout_rows.h"
#include "pelkqelta.h"
#include "support/member_places.h"

#include <cstddef>
#include <fstream>
#include <gtest/gtest.h>
#include <map>
#include <regex>
#include <string>
#include <utility>

namespace {

using pelkqelta::test::Place;

// Turns the C table into the same form as the C++ rows: first is the offset, second the size. The
// table has no end marker, so its separate count bounds the loop. A name that occurs twice would
// keep only its last row.
std::map<std::string, Place> c_rows() {
    std::map<std::string, Place> rows;
    for (size_t i = 0; i < c_layout_row_count; ++i) {
        rows[c_layout_rows[i].name] = {c_layout_rows[i].offset, c_layout_rows[i].size};
    }
    return rows;
}

// The frozen layout as the reviewed ABI baseline records it: for each message structure its
// size (offset 0) and the offset of each of its own members, union members aside. The baseline
// gives no member widths; those are held against the schema at compile time.
std::map<std::string, std::size_t> baseline_offsets() {
    std::ifstream baseline(PELK_ABI_BASELINE);
    EXPECT_TRUE(baseline.good()) << "cannot read " << PELK_ABI_BASELINE;
    const std::regex structure("<class-decl name='(\\w+)' size-in-bits='(\\d+)' is-struct='yes'");
    const std::regex member("<data-member [^>]*layout-offset-in-bits='(\\d+)'");
    const std::regex name("<var-decl name='(\\w+)'");
    std::map<std::string, std::size_t> rows;
    std::string current;       // the structure being read
    std::string member_offset; // of the data member whose name is on the next line
    for (std::string line; std::getline(baseline, line);) {
        std::smatch found;
        if (std::regex_search(line, found, structure)) {
            current = found[1];
            rows[current + " size"] = std::stoul(found[2]) / 8;
        } else if (line.find("</class-decl>") != std::string::npos) {
            current.clear();
        } else if (!current.empty() && std::regex_search(line, found, member)) {
            member_offset = found[1];
        } else if (!member_offset.empty() && std::regex_search(line, found, name)) {
            rows[current + "." + std::string(found[1])] = std::stoul(member_offset) / 8;
            member_offset.clear();
        }
    }
    return rows;
}

// Compares in both directions, so the two maps must have the same names as well as the same
// places. The checks do not stop at a failure, and one run lists each row that differs. The
// parameter what tells which side the actual rows come from.
void expect_same_rows(const std::map<std::string, Place>& actual,
                      const std::map<std::string, Place>& expected, const char* what) {
    for (const auto& [name, place] : expected) {
        const auto found = actual.find(name);
        if (found == actual.end()) {
            ADD_FAILURE() << what << " lacks " << name;
            // Without this the code below would dereference the end iterator.
            continue;
        }
        EXPECT_EQ(found->second.first, place.first) << what << ": offset of " << name;
        EXPECT_EQ(found->second.second, place.second) << what << ": size of " << name;
    }
    // The second pass catches rows that exist only in actual, for instance a member added to a
    // structure but not to the expected rows. The first pass cannot see them because it walks
    // expected.
    for (const auto& [name, place] : actual) {
        EXPECT_TRUE(expected.contains(name)) << what << " has an undocumented row " << name;
    }
}

} // namespace

TEST(MessageLayout, CSeesTheSameSizesAndOffsetsAsCpp) {
    expect_same_rows(c_rows(), pelkqelta::test::member_places(), "C");
}

TEST(MessageLayout, EveryStructureHasTheBaselinesLayout) {
    const auto baseline = baseline_offsets();
    const auto places = pelkqelta::test::member_places();
    for (const auto& [row, place] : places) {
        // A structure's own members: "Type.member", not "Type.choice.f2".
        const bool structure = row.find('.') == std::string::npos;
        if (!structure && row.find('.') != row.rfind('.')) continue;
        const auto found = baseline.find(structure ? row + " size" : row);
        if (found == baseline.end()) {
            ADD_FAILURE() << "the baseline lacks " << row;
            continue;
        }
        EXPECT_EQ(found->second, structure ? place.second : place.first) << row;
    }
    // Nothing in the baseline's message structures that the schema does not describe.
    for (const auto& [row, offset] : baseline) {
        const std::string type = row.substr(0, row.find_first_of(". "));
        if (places.contains(type) && !row.ends_with(" size")) {
            EXPECT_TRUE(places.contains(row)) << row << " is not in the schema";
        }
    }
}
