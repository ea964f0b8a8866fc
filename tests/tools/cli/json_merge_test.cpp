// `set --merge`: the given members change, everything else keeps its current value.
#include "json_merge.h"

#include <gtest/gtest.h>

using namespace qelta_cli;

TEST(JsonMerge, GivenMembersReplaceCurrentOnesAndTheRestStays) {
    struct Case {
        const char* current;
        const char* given;
        const char* expected;
    };
    const Case cases[] = {
        {R"({"f1":1,"f2":true,"f6":"a"})", R"({"f2":false})", R"({"f1":1,"f2":false,"f6":"a"})"},
        {R"({"f1":1,"f6":"a"})", R"({})", R"({"f1":1,"f6":"a"})"},
        // Entries element by element; elements past the current ones are added.
        {R"({"entries":[{"f1":1,"f2":2},{"f1":3,"f2":4}]})", R"({"entries":[{},{"f2":9}]})",
         R"({"entries":[{"f1":1,"f2":2},{"f1":3,"f2":9}]})"},
        {R"({"entries":[{"f1":1}]})", R"({"entries":[{"f1":5},{"f2":6}]})",
         R"({"entries":[{"f1":5},{"f2":6}]})"},
        {R"({"entries":[{"f1":1},{"f1":2}]})", R"({"entries":[]})",
         R"({"entries":[{"f1":1},{"f1":2}]})"},
        // Text members: either form replaces the other whole.
        {R"({"f6":{"hex":"ff"}})", R"({"f6":"text"})", R"({"f6":"text"})"},
        {R"({"f6":"text"})", R"({"f6":{"hex":"ff"}})", R"({"f6":{"hex":"ff"}})"},
        // Sub-messages member by member, present or not before.
        {R"({"f3":{"f1":1,"f2":2}})", R"({"f3":{"f2":7},"f4":{"f1":8}})",
         R"({"f3":{"f1":1,"f2":7},"f4":{"f1":8}})"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(Json::parse(c.expected),
                  merged_json(Json::parse(c.current), Json::parse(c.given)))
            << c.current << " + " << c.given;
}
