// The description that drives the JSON form and the Python classes, held against the library's
// own list of every member of every message structure: the same members, at the same places,
// of the same sizes, and nothing more.
#include "message_table.h"
#include "support/member_places.h"

#include <gtest/gtest.h>
#include <map>
#include <string>
#include <utility>

using namespace pelkqelta::protocol;

namespace {

using pelkqelta::test::Place;

// Every C member the description accounts for, flags, counts and tags included.
std::map<std::string, Place> table_rows() {
    std::map<std::string, Place> rows;
    for (const MessageType* type : message_types()) {
        const std::string prefix = std::string(type->name) + ".";
        rows[std::string(type->name)] = {0, type->size};
        for (const Member& member : type->members) {
            const std::string name(member.name);
            rows[prefix + name] = {member.offset, member.size};
            if (member.kind == MemberKind::optional)
                rows[prefix + "has_" + name] = {member.lead, 1};
            if (member.kind == MemberKind::entries)
                rows[prefix + "entries_count"] = {member.lead, 2};
            if (member.kind != MemberKind::choice) continue;
            rows[prefix + "which_choice"] = {member.lead, 2};
            for (const Member& alternative : member.alternatives)
                rows[prefix + "choice." + std::string(alternative.name)] = {alternative.offset,
                                                                            alternative.size};
        }
    }
    return rows;
}

} // namespace

TEST(MessageTable, DescribesEveryMemberOfEveryStructureWhereItIs) {
    const auto library = pelkqelta::test::member_places();
    const auto table = table_rows();
    for (const auto& [name, place] : library) {
        const auto found = table.find(name);
        if (found == table.end()) {
            ADD_FAILURE() << name << " is missing from the description";
            continue;
        }
        EXPECT_EQ(place, found->second) << name << " (offset, size)";
    }
    for (const auto& [name, place] : table)
        EXPECT_TRUE(library.count(name) == 1) << name << " is not a member of the structure";
}

TEST(MessageTable, NestedTypesAndLimitsAreTheMembersOwn) {
    // Sizes that follow from a member's type: a nested structure's size, the element count of
    // entries, a text's capacity, a fixed array's width and length.
    for (const MessageType* type : message_types())
        for (const Member& member : type->members) {
            const std::string name = std::string(type->name) + "." + std::string(member.name);
            std::size_t expected = member.size;
            if (member.type != nullptr)
                expected =
                    member.type->size * (member.kind == MemberKind::entries ? member.count : 1);
            if (member.kind == MemberKind::text) expected = member.count;
            if (member.kind == MemberKind::fixed_array) expected = member.width * member.count;
            EXPECT_EQ(expected, member.size) << name;
        }
    EXPECT_EQ(&message_type<SensorEntry>(), find_message_type("SensorEntry"));
    EXPECT_EQ(nullptr, find_message_type("Sensor"));
}
