// Set commands against qelta-hub: --merge, and texts that are not UTF-8 surviving the round
// trip. Each test runs its own hub on its own address in 127.70.2.0/24.
#include "pelkqelta.h"
#include "qelta_runs.h"
#include "settings_json.h"

#include <cstring>
#include <gtest/gtest.h>
#include <string>

using namespace pelkqelta::test;
using namespace pelkqelta::protocol;

namespace {

std::string address(int n) {
    return "127.70.2." + std::to_string(n);
}

Json get_json(const std::string& host, const std::string& command) {
    const Outcome get = qelta(host, {command, "get"});
    EXPECT_EQ(0, get.status) << command << ": " << describe(get);
    return get.status == 0 ? parse_json_text(get.out) : Json();
}

} // namespace

// --merge changes only the members given; without it, members left out are zero.
TEST(QeltaSetMerge, MergeKeepsWhatIsNotGiven) {
    HubProcess hub(address(1), {});
    struct Case {
        const char* command;
        const char* before; // set first, complete
        const char* given;  // then set with --merge
        const char* after;  // what a get then reads
    };
    const Case cases[] = {
        {"config", R"({"f1":7,"f2":true,"f3":0.5,"f4":-2,"f5":3,"f6":"kept"})", R"({"f3":2.5})",
         R"({"f1":7,"f2":true,"f3":2.5,"f4":-2,"f5":3,"f6":"kept"})"},
        {"config", R"({"f1":7,"f6":"kept"})", R"({"f6":{"hex":"ff"}})",
         R"({"f1":7,"f2":false,"f3":0,"f4":0,"f5":0,"f6":{"hex":"ff"}})"},
        {"dsp", R"({"entries":[{"f1":1,"f2":0.25,"f3":1,"f4":2},{"f1":2,"f2":0,"f3":0,"f4":4}]})",
         R"({"entries":[{},{"f2":0.5},{"f1":9}]})",
         R"({"entries":[{"f1":1,"f2":0.25,"f3":1,"f4":2},{"f1":2,"f2":0.5,"f3":0,"f4":4},)"
         R"({"f1":9,"f2":0,"f3":0,"f4":0}]})"},
        {"filterblocks", R"({"entries":[{"f1":1,"f2":2,"f3":3,"f4":4,"f5":5,"f6":6,"f7":7}]})",
         R"({"entries":[{"f7":9}]})",
         R"({"entries":[{"f1":1,"f2":2,"f3":3,"f4":4,"f5":5,"f6":6,"f7":9}]})"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.command) + " " + c.given);
        ASSERT_EQ(0, qelta(hub.host(), {c.command, "set"}, c.before).status);
        const Outcome merge = qelta(hub.host(), {c.command, "set", "--merge"}, c.given);
        ASSERT_EQ(0, merge.status) << describe(merge);
        EXPECT_EQ(parse_json_text(c.after), get_json(hub.host(), c.command));
    }

    // The complete form stays as it was: what is left out becomes zero.
    ASSERT_EQ(0, qelta(hub.host(), {"config", "set"}, R"({"f3":1})").status);
    EXPECT_EQ(parse_json_text(R"({"f1":0,"f2":false,"f3":1,"f4":0,"f5":0,"f6":""})"),
              get_json(hub.host(), "config"));

    // Refused input is refused before anything is read or written.
    const Json before = get_json(hub.host(), "config");
    const Outcome refused = qelta(hub.host(), {"config", "set", "--merge"}, R"({"f1":300})");
    EXPECT_EQ(2, refused.status) << describe(refused);
    EXPECT_EQ("qelta: f1: 300 is out of range (0..255)\n", refused.err);
    EXPECT_EQ(before, get_json(hub.host(), "config"));
}

// A text that is not UTF-8 comes out as hex and goes back in as the same bytes, so the
// get -> edit -> set round trip works for every text the hub holds.
TEST(QeltaTextBytes, TextsThatAreNotUtf8RoundTripAsHex) {
    HubProcess hub(address(2), {});
    const std::string host = hub.host();
    TavroClient* client = qelta_open(host.c_str());
    ASSERT_NE(nullptr, client) << qelta_getlasterror();
    Config config;
    std::memset(&config, 0, sizeof config);
    config.f1 = 3;
    std::strcpy(config.f6, "\xff\xfe"
                           "A\xc3");
    ASSERT_TRUE(qelta_set_config(client, &config)) << qelta_getlasterror();

    const Outcome get = qelta(host, {"config", "get"});
    ASSERT_EQ(0, get.status) << describe(get);
    const Json printed = parse_json_text(get.out);
    EXPECT_EQ(Json({{"hex", "fffe41c3"}}), printed.at("f6")) << get.out;

    // The printed form, edited elsewhere, goes back unchanged in its text.
    Json edited = printed;
    edited["f1"] = 4;
    const Outcome set = qelta(host, {"config", "set"}, edited.dump());
    ASSERT_EQ(0, set.status) << describe(set);
    Config back;
    ASSERT_TRUE(qelta_get_config(client, &back)) << qelta_getlasterror();
    EXPECT_EQ(4, back.f1);
    EXPECT_STREQ(config.f6, back.f6);

    // Hex input whose bytes are UTF-8 prints as a string next time.
    ASSERT_EQ(0, qelta(host, {"config", "set"}, R"({"f6":{"hex":"c3a9"}})").status);
    EXPECT_EQ(Json("\xc3\xa9"), get_json(host, "config").at("f6"));
    qelta_close(client);
}
