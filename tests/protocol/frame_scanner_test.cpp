// The frame scanner the tools share: what scan_front() finds at the front of held bytes, and that
// the follower, fed the same bytes in any chunking, finds exactly the same frames, stray bytes,
// impossible headers and unfinished frame.
#include "frame_scanner.h"
#include "link/commands.h"
#include "support/every_chunking.h"
#include "support/hub_frames.h"

#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace {

using pelkqelta::protocol::Check;
using pelkqelta::protocol::CheckIndex;
using pelkqelta::protocol::Found;
using pelkqelta::protocol::FrameFollower;
using pelkqelta::protocol::ScanRules;
using pelkqelta::test::Bytes;
using pelkqelta::test::hub_frame;
using pelkqelta::test::join;

using Events = std::vector<std::string>;

void add(Events& events, const std::string& text) {
    // A run of stray bytes may reach a reader in several pieces; it is one run.
    if (text.rfind("stray ", 0) == 0 && !events.empty() && events.back().rfind("stray ", 0) == 0) {
        events.back() = "stray " + std::to_string(std::stoul(events.back().substr(6)) +
                                                  std::stoul(text.substr(6)));
        return;
    }
    events.push_back(text);
}

std::string hex(unsigned value) {
    char text[8];
    std::snprintf(text, sizeof text, "%02X", value);
    return text;
}

std::string frame_event(uint8_t code, size_t length, bool check_ok) {
    return "frame " + hex(code) + " " + std::to_string(length) + (check_ok ? "" : " bad");
}

std::string length_event(uint8_t code, size_t length) {
    return std::string(length < pelkqelta::kHeaderSize ? "short " : "long ") + hex(code) + " " +
           std::to_string(length);
}

// scan_front() over bytes held whole, to their end; check values computed frame by frame, or
// from one index over the bytes.
Events scan_all(const Bytes& bytes, const ScanRules& rules, bool indexed = false) {
    Events events;
    size_t at = 0;
    CheckIndex index(bytes.size());
    while (at < bytes.size()) {
        const auto s =
            indexed
                ? pelkqelta::protocol::scan_front(bytes.data(), at, bytes.size() - at, rules, index)
                : pelkqelta::protocol::scan_front(bytes.data() + at, bytes.size() - at, rules);
        switch (s.found) {
        case Found::frame:
            add(events, frame_event(s.code, s.length, s.check_ok));
            break;
        case Found::stray:
            add(events, "stray " + std::to_string(s.consumed));
            break;
        case Found::short_length:
        case Found::long_length:
            add(events, length_event(s.code, s.length));
            break;
        case Found::bad_check:
            add(events, "check " + hex(s.code) + " " + hex(s.check) + " due " + hex(s.expected));
            break;
        case Found::incomplete:
            add(events, "incomplete " + std::to_string(bytes.size() - at) + " of " +
                            std::to_string(s.length));
            return events;
        }
        EXPECT_GT(s.consumed, 0U);
        at += s.consumed;
    }
    return events;
}

struct Follow {
    Events events;
    void frame(const uint8_t* prefix, size_t length, bool check_ok) {
        add(events, frame_event(prefix[3], length, check_ok));
    }
    void stray(size_t count) { add(events, "stray " + std::to_string(count)); }
    void impossible_length(uint8_t code, size_t length) { add(events, length_event(code, length)); }
};

// The follower fed `bytes` in pieces cut at `cuts`.
Events follow(const Bytes& bytes, const std::vector<size_t>& cuts, const ScanRules& rules) {
    FrameFollower follower(rules);
    Follow sink;
    pelkqelta::test::for_each_piece(bytes.size(), cuts, [&](size_t at, size_t count) {
        follower.feed(bytes.data() + at, count, sink);
    });
    if (follower.pending() != 0)
        add(sink.events, "incomplete " + std::to_string(follower.pending()) + " of " +
                             std::to_string(follower.pending_length()));
    return sink.events;
}

Bytes with_bad_check(Bytes frame) {
    frame.at(6) ^= 0x01;
    return frame;
}

struct Case {
    const char* name;
    Bytes bytes;
    Events events;
};

const Bytes kStatus = hub_frame(pelkqelta::CMD_HEARTBEAT, {0x06});
const Bytes kSamples = hub_frame(pelkqelta::NOTE_SAMPLES, Bytes(40, 0x5A));

} // namespace

TEST(FrameScanner, BothFormsFindTheSameInEveryChunking) {
    const ScanRules flagging = pelkqelta::protocol::hub_rules(Check::flag);
    const Case cases[] = {
        {"frames back to back", join({kStatus, kSamples}), {"frame CA 8", "frame 15 47"}},
        {"garbage first", join({{'a', 'b', 0x10}, kStatus}), {"stray 3", "frame CA 8"}},
        {"first start byte twice", join({{0x55}, kStatus}), {"stray 1", "frame CA 8"}},
        {"first start byte alone", join({{0x55, 0x11}, kStatus}), {"stray 2", "frame CA 8"}},
        {"a header alone is a frame", hub_frame(0x42), {"frame 42 7"}},
        {"length below the header loses the start bytes",
         join({{0x55, 0x10, 0x00, 0x01, 0x00, 0x06, 0x00}, kStatus}),
         {"short 01 6", "stray 5", "frame CA 8"}},
        {"bad check value flagged, scan goes on after the frame",
         join({with_bad_check(kSamples), kStatus}),
         {"frame 15 47 bad", "frame CA 8"}},
        {"cut-off frame at the end",
         join({kStatus, Bytes(kSamples.begin(), kSamples.end() - 5)}),
         {"frame CA 8", "incomplete 42 of 47"}},
        {"cut-off header at the end",
         join({kStatus, {0x55, 0x10, 0x00}}),
         {"frame CA 8", "incomplete 3 of 0"}},
        {"garbage only", {0x00, 0xAA, 0x01, 0xFF}, {"stray 4"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(scan_all(c.bytes, flagging), c.events);
        EXPECT_EQ(scan_all(c.bytes, flagging, true), c.events);
        pelkqelta::test::expect_same_in_every_chunking(
            c.bytes.size(), [&](const std::vector<size_t>& cuts) {
                const Events followed = follow(c.bytes, cuts, flagging);
                EXPECT_EQ(followed, c.events);
                return followed;
            });
    }
}

TEST(FrameScanner, RejectingFindsAFrameHiddenInsideABadOne) {
    // A header claiming 15 bytes with a wrong check value; a valid frame lies inside it.
    const Bytes hiding = join({{0x55, 0x10, 0x00, 0x02, 0x00, 0x0F, 0x1F}, kStatus});
    const Case cases[] = {
        {"frame inside a bad frame", hiding, {"check 02 1F due 08", "stray 5", "frame CA 8"}},
        {"bad frame, then a good one",
         join({with_bad_check(kStatus), kStatus}),
         {"check CA 05 due 04", "stray 6", "frame CA 8"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(scan_all(c.bytes, pelkqelta::protocol::hub_rules(Check::reject)), c.events);
        EXPECT_EQ(scan_all(c.bytes, pelkqelta::protocol::hub_rules(Check::reject), true), c.events);
    }
    // Ignoring check values takes the outer frame as it stands.
    EXPECT_EQ(scan_all(hiding, pelkqelta::protocol::hub_rules(Check::ignore)),
              Events{"frame 02 15"});
}

TEST(FrameScanner, LongestFrameIsARuleOfTheReader) {
    const Bytes big = pelkqelta::test::request_frame(0x02, Bytes(1100, 0x11));
    EXPECT_EQ(scan_all(big, pelkqelta::protocol::request_rules(1024, Check::reject)),
              (Events{"long 02 1107", "stray 1105"}));
    EXPECT_EQ(scan_all(big, pelkqelta::protocol::request_rules(65535, Check::reject)),
              Events{"frame 02 1107"});
}

// The index's check value of every stretch of pseudo-random bytes, asked in any order and after
// the front of the bytes was dropped, is the one computed over the stretch itself.
TEST(FrameScanner, CheckIndexAgreesWithTheCheckOfEveryStretch) {
    Bytes bytes(300);
    uint32_t state = 12345;
    for (uint8_t& byte : bytes) {
        state = state * 1103515245U + 12345U;
        byte = static_cast<uint8_t>(state >> 16);
    }
    CheckIndex index(bytes.size());
    // Long stretches first, so the later short ones are answered from prefixes already known.
    for (size_t length = bytes.size(); length >= pelkqelta::kHeaderSize; --length) {
        for (size_t at = 0; at + length <= bytes.size(); at += 7) {
            ASSERT_EQ(index.check_value_of(bytes.data(), at, length),
                      pelkqelta::protocol::check_value_of(bytes.data() + at, length))
                << "at " << at << " length " << length;
        }
    }
    for (const size_t dropped : {size_t{1}, size_t{40}, size_t{250}}) {
        bytes.erase(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(dropped));
        index.drop_front(dropped);
        for (size_t length = pelkqelta::kHeaderSize; length <= bytes.size(); length += 5) {
            ASSERT_EQ(index.check_value_of(bytes.data(), 0, length),
                      pelkqelta::protocol::check_value_of(bytes.data(), length))
                << "after dropping " << dropped << ", length " << length;
            ASSERT_EQ(
                index.check_value_of(bytes.data(), bytes.size() - length, length),
                pelkqelta::protocol::check_value_of(bytes.data() + bytes.size() - length, length));
        }
    }
    // A frame with a correct check value is found correct through the index.
    const Bytes framed = join({Bytes(3, 0), kSamples});
    CheckIndex fresh(framed.size());
    EXPECT_EQ(fresh.check_value_of(framed.data(), 3, kSamples.size()), kSamples[6]);
}
