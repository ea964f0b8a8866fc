// The simulator's request parser: the same requests and the same reports of bad input whatever
// the chunking of the bytes, resynchronisation after every kind of bad input, and the lenient
// rules of the scripted hub.
#include "link/frame_format.h"
#include "request_parser.h"
#include "support/every_chunking.h"
#include "support/hub_frames.h"

#include <algorithm>
#include <chrono>
#include <gtest/gtest.h>
#include <string>
#include <vector>

using pelkqelta::protocol::BadInput;
using pelkqelta::protocol::BadInputKind;
using pelkqelta::protocol::ParserRules;
using pelkqelta::protocol::RequestFrame;
using pelkqelta::protocol::RequestParser;
using pelkqelta::protocol::RequestSink;
using pelkqelta::test::Bytes;
using pelkqelta::test::join;

namespace {

Bytes request(uint8_t code, const Bytes& payload = {}, uint8_t sequence = 0) {
    Bytes frame(pelkqelta::kHeaderSize);
    pelkqelta::build_request_header(frame.data(), sequence, code, payload.data(), payload.size());
    frame.insert(frame.end(), payload.begin(), payload.end());
    return frame;
}

Bytes with_bad_check(Bytes frame) {
    frame[6] ^= 0x01;
    return frame;
}

// Everything the parser reports, one text per event.
struct Recorder final : RequestSink {
    std::vector<std::string> events;
    size_t stop_after = SIZE_MAX;
    size_t requests = 0;

    bool request(const RequestFrame& frame) override {
        char text[80];
        std::snprintf(text, sizeof text, "request %02X seq %u length %zu%s", frame.code(),
                      frame.sequence(), frame.length, frame.check_value_ok ? "" : " bad check");
        events.emplace_back(text);
        return ++requests < stop_after;
    }
    void bad_input(const BadInput& what) override {
        char text[80];
        switch (what.kind) {
        case BadInputKind::skipped_bytes:
            std::snprintf(text, sizeof text, "skipped %zu", what.count);
            break;
        case BadInputKind::short_length:
        case BadInputKind::long_length:
            std::snprintf(text, sizeof text, "%s %02X %zu",
                          what.kind == BadInputKind::short_length ? "short" : "long", what.code,
                          what.length);
            break;
        case BadInputKind::bad_check_value:
            std::snprintf(text, sizeof text, "check %02X %02X expected %02X", what.code, what.check,
                          what.expected);
            break;
        case BadInputKind::stale_frame:
            std::snprintf(text, sizeof text, "stale %zu", what.count);
            break;
        }
        events.emplace_back(text);
    }
};

struct Case {
    const char* name;
    Bytes bytes;
    std::vector<std::string> events;
    size_t buffered = 0; // bytes kept for an incomplete frame at the end
};

// Feeds `bytes` in pieces that end at `cuts`, then reports the skipped bytes left over.
std::pair<std::vector<std::string>, size_t>
parse(const Bytes& bytes, const std::vector<size_t>& cuts, ParserRules rules) {
    RequestParser parser(rules);
    Recorder sink;
    pelkqelta::test::for_each_piece(bytes.size(), cuts, [&](size_t at, size_t count) {
        parser.feed(bytes.data() + at, count, sink);
    });
    parser.report_skipped(sink);
    return {sink.events, parser.buffered()};
}

void expect_in_every_chunking(const Case& c, ParserRules rules = {}) {
    SCOPED_TRACE(c.name);
    const auto whole = pelkqelta::test::expect_same_in_every_chunking(
        c.bytes.size(),
        [&](const std::vector<size_t>& cuts) { return parse(c.bytes, cuts, rules); });
    EXPECT_EQ(whole.first, c.events);
    EXPECT_EQ(whole.second, c.buffered);
}

const Bytes kHeartbeat = request(0xCA, {}, 3);

} // namespace

TEST(RequestParser, RequestsAndBadInputInEveryChunking) {
    const Bytes long_header = {0xAA, 0x01, 0x00, 0x02, 0x08, 0x00, 0x00};
    // Claims 15 bytes with a wrong check value; a heartbeat lies inside it.
    const Bytes hiding = join({{0xAA, 0x01, 0x00, 0x02, 0x00, 0x0F, 0x1F}, kHeartbeat, {0x42}});
    const Case cases[] = {
        {"one request", request(0x01), {"request 01 seq 0 length 7"}},
        {"with payload, then another",
         join({request(0x14, {0x01}, 5), kHeartbeat}),
         {"request 14 seq 5 length 8", "request CA seq 3 length 7"}},
        {"garbage first",
         join({{'h', 'e', 'l', 'l', 'o'}, kHeartbeat}),
         {"skipped 5", "request CA seq 3 length 7"}},
        {"first start byte without the second",
         join({{0xAA, 0x02}, kHeartbeat}),
         {"skipped 2", "request CA seq 3 length 7"}},
        {"doubled first start byte",
         join({{0xAA}, kHeartbeat}),
         {"skipped 1", "request CA seq 3 length 7"}},
        {"length below the header",
         join({{0xAA, 0x01, 0x00, 0x01, 0x00, 0x05, 0x00}, kHeartbeat}),
         {"short 01 5", "skipped 5", "request CA seq 3 length 7"}},
        {"length beyond any request",
         join({long_header, kHeartbeat}),
         {"long 02 2048", "skipped 5", "request CA seq 3 length 7"}},
        {"wrong check value",
         join({with_bad_check(request(0xD7)), kHeartbeat}),
         {"check D7 0A expected 0B", "skipped 5", "request CA seq 3 length 7"}},
        {"request inside a bad frame",
         hiding,
         {"check 02 1F expected 13", "skipped 5", "request CA seq 3 length 7", "skipped 1"}},
        {"garbage only", {0x00, 0x55, 0x10, 0xFF}, {"skipped 4"}},
        {"incomplete frame waits", {0xAA, 0x01, 0x00, 0x02, 0x00, 0x14, 0x00, 0x08}, {}, 8},
        {"lone first start byte waits",
         join({kHeartbeat, {0xAA}}),
         {"request CA seq 3 length 7"},
         1},
    };
    for (const Case& c : cases)
        expect_in_every_chunking(c);
}

TEST(RequestParser, ScriptedHubRulesTakeEveryLengthAndFlagBadCheckValues) {
    const ParserRules lenient{65535, false};
    const Bytes large = request(0x02, Bytes(3000, 0x11));
    const Case cases[] = {
        {"bad check value delivered",
         with_bad_check(request(0xD7)),
         {"request D7 seq 0 length 7 bad check"}},
        {"long request",
         join({large, kHeartbeat}),
         {"request 02 seq 0 length 3007", "request CA seq 3 length 7"}},
        {"still no frame below the header",
         join({{0xAA, 0x01, 0x00, 0x01, 0x00, 0x06, 0x00}, kHeartbeat}),
         {"short 01 6", "skipped 5", "request CA seq 3 length 7"}},
    };
    for (const Case& c : cases)
        expect_in_every_chunking(c, lenient);

    // The longest frame the length field can describe fits the buffer.
    const auto longest = parse(request(0x02, Bytes(65528, 0x22)), {}, lenient);
    EXPECT_EQ(longest.first, std::vector<std::string>{"request 02 seq 0 length 65535"});
}

TEST(RequestParser, GivingUpAnIncompleteFrameSearchesTheRestAgain) {
    // A stalled header claiming 64 bytes, with a complete heartbeat after it.
    const Bytes stalled = join({{0xAA, 0x01, 0x00, 0x02, 0x00, 0x40, 0x00}, kHeartbeat});
    RequestParser parser;
    Recorder sink;
    parser.feed(stalled.data(), stalled.size(), sink);
    EXPECT_TRUE(sink.events.empty());
    EXPECT_EQ(parser.buffered(), stalled.size());
    parser.drop_incomplete(sink);
    parser.report_skipped(sink);
    EXPECT_EQ(sink.events,
              (std::vector<std::string>{"stale 14", "skipped 5", "request CA seq 3 length 7"}));
    EXPECT_EQ(parser.buffered(), 0U);
}

TEST(RequestParser, ASinkThatStopsLeavesTheRestForTheNextParse) {
    const Bytes two = join({request(0x01), kHeartbeat});
    RequestParser parser;
    Recorder sink;
    sink.stop_after = 1;
    parser.feed(two.data(), two.size(), sink);
    EXPECT_EQ(sink.events, std::vector<std::string>{"request 01 seq 0 length 7"});
    EXPECT_EQ(parser.buffered(), kHeartbeat.size());
    sink.stop_after = SIZE_MAX;
    parser.commit(0, sink);
    EXPECT_EQ(sink.events.back(), "request CA seq 3 length 7");
}

// Pieces that meet every rule of the parser.
const Bytes& mixed_piece(size_t which) {
    static const Bytes pieces[] = {
        request(0x01),
        request(0x02, {0x08, 0x01}, 9),
        with_bad_check(request(0xD7)),
        {0xAA},
        {0xAA, 0x01},
        {0xAA, 0x01, 0x00, 0x01, 0x00, 0x03, 0x00},
        {0xAA, 0x01, 0x00, 0x02, 0xFF, 0xFF, 0x00},
        {0x00, 0x55, 0x10},
        request(0xE0, Bytes(300, 0xAA)),
    };
    return pieces[which % std::size(pieces)];
}

// A fixed seed keeps failures reproducible.
struct Random {
    uint32_t seed = 12345;
    uint32_t operator()(uint32_t below) {
        seed = seed * 1103515245U + 12345U;
        return (seed >> 8) % below;
    }
};

TEST(RequestParser, MixedInputGivesTheSameEventsInAnyChunking) {
    // Inputs stitched from the pieces, chunked at random.
    Random next;
    for (int round = 0; round < 300; ++round) {
        Bytes input;
        const uint32_t count = 1 + next(12);
        for (uint32_t i = 0; i < count; ++i) {
            const Bytes& piece = mixed_piece(next(1000));
            input.insert(input.end(), piece.begin(), piece.end());
        }
        std::vector<size_t> cuts;
        for (size_t at = next(9); at < input.size(); at += 1 + next(40))
            if (at > 0) cuts.push_back(at);
        const auto whole = parse(input, {}, {});
        ASSERT_EQ(parse(input, cuts, {}), whole) << "round " << round;
        for (const std::string& event : whole.first)
            EXPECT_EQ(event.find("bad check"), std::string::npos);
    }
}

// Input many times the parser's buffer, so the unparsed rest is moved down again and again at
// points that depend on the chunking.
TEST(RequestParser, InputLongerThanTheBufferGivesTheSameEventsInAnyChunking) {
    Random next;
    Bytes input;
    while (input.size() < 300000) {
        const Bytes& piece = mixed_piece(next(1000));
        input.insert(input.end(), piece.begin(), piece.end());
    }
    const auto whole = parse(input, {}, {});
    std::vector<size_t> cuts;
    for (size_t at = 1; at < input.size(); at += 1 + next(3000))
        cuts.push_back(at);
    EXPECT_EQ(parse(input, cuts, {}), whole);
    std::vector<size_t> every_byte(input.size() - 1);
    for (size_t at = 1; at < input.size(); ++at)
        every_byte[at - 1] = at;
    EXPECT_EQ(parse(input, every_byte, {}), whole);
}

// Headers six bytes apart, each claiming the longest frame and each with a wrong check value
// (the start byte of the next header): every one is judged and loses its start bytes. Judging
// one must not cost the length it claims, or a megabyte of this takes many seconds.
TEST(RequestParser, HeadersEveryFewBytesWithWrongChecksCostTimeLinearInTheInput) {
    const Bytes header = {0xAA, 0x01, 0x00, 0x02, 0xFF, 0xFF};
    Bytes input;
    while (input.size() < (1U << 20))
        input.insert(input.end(), header.begin(), header.end());
    struct Counter final : RequestSink {
        size_t bad_checks = 0;
        bool request(const RequestFrame&) override { return true; }
        void bad_input(const BadInput& what) override {
            bad_checks += what.kind == BadInputKind::bad_check_value ? 1 : 0;
        }
    } sink;
    RequestParser parser(ParserRules{65535, true});
    const auto began = std::chrono::steady_clock::now();
    for (size_t at = 0; at < input.size(); at += 4096)
        parser.feed(input.data() + at, std::min<size_t>(4096, input.size() - at), sink);
    const auto took = std::chrono::steady_clock::now() - began;
    // Every header but those within the last 65535 bytes is a complete, bad frame.
    EXPECT_EQ(sink.bad_checks, (input.size() - 65535) / header.size() + 1);
    // Linear, this takes milliseconds; costing the claimed length, it took over ten seconds.
    EXPECT_LT(took, std::chrono::seconds(2));
}
