#include "frame_tally.h"

#include "link/commands.h"
#include "link/frame_format.h"

#include <cstdio>

namespace pelkqelta::proxy {
namespace {

constexpr size_t kSsrcOffset = kHeaderSize + 8; // RTP: flags, type, sequence, timestamp, SSRC
static_assert(kSsrcOffset + 4 <= protocol::FrameFollower::kKeptPrefix);

std::string code_name(unsigned code) {
    if (const CommandInfo* row = find_command(static_cast<uint8_t>(code))) return row->name;
    char text[16];
    std::snprintf(text, sizeof text, "code %02X", code);
    return text;
}

} // namespace

FrameTally::FrameTally(bool requests)
    : follower(requests ? protocol::request_rules(kMaxFrameSize, protocol::Check::flag)
                        : protocol::hub_rules(protocol::Check::flag)) {}

void FrameTally::feed(const uint8_t* bytes, size_t count) {
    total_bytes += count;
    // Holds just a reference to the tally, so a new one per call is enough; whatever must last
    // between calls is in the tally and its follower.
    Counter counter{*this};
    follower.feed(bytes, count, counter);
}

void FrameTally::Counter::frame(const uint8_t* prefix, size_t length, bool check_ok) {
    ++tally.total_frames;
    // A frame with a bad check value still counts in the total and under its code.
    if (!check_ok) ++tally.bad_checks;
    const uint8_t code = prefix[3];
    ++tally.by_code[code];
    // A sample frame too short to hold an SSRC is counted by code but under no stream.
    if (code == NOTE_SAMPLES && length >= kSsrcOffset + 4) {
        // The casts come before the shifts because a byte would otherwise be promoted to signed
        // int, where a shift by 24 can reach the sign bit.
        const uint32_t ssrc = static_cast<uint32_t>(prefix[kSsrcOffset]) << 24 |
                              static_cast<uint32_t>(prefix[kSsrcOffset + 1]) << 16 |
                              static_cast<uint32_t>(prefix[kSsrcOffset + 2]) << 8 |
                              prefix[kSsrcOffset + 3];
        // Entry 0 collects every SSRC outside 1 to 28.
        ++tally.by_ssrc[ssrc >= 1 && ssrc <= 28 ? ssrc : 0];
    }
}

std::string FrameTally::describe() const {
    std::string text =
        std::to_string(total_frames) + " frames, " + std::to_string(total_bytes) + " bytes";
    // The first code listed follows a colon and later ones a comma; with no frames neither
    // appears.
    const char* separator = ": ";
    for (unsigned code = 0; code < 256; ++code) {
        if (by_code[code] == 0) continue;
        text += separator + code_name(code) + " " + std::to_string(by_code[code]);
        separator = ", ";
    }
    if (bad_checks != 0) text += "; " + std::to_string(bad_checks) + " with a bad check value";
    if (stray != 0) text += "; " + std::to_string(stray) + " bytes outside frames";
    if (follower.pending() != 0) {
        text += "; an incomplete frame of " + std::to_string(follower.pending()) + " bytes";
        if (follower.pending_length() != 0)
            text += " (of " + std::to_string(follower.pending_length()) + ")";
        text += " at the end";
    }
    return text;
}

// Gives an empty text when no sample packet with an SSRC was counted.
std::string FrameTally::describe_streams() const {
    std::string text;
    const char* separator = "streams ";
    for (uint32_t ssrc = 1; ssrc <= 28; ++ssrc) {
        if (by_ssrc[ssrc] == 0) continue;
        // SSRCs run from 1 with four to a group, so 7 is shown as 1:2 and 28 as 6:3.
        text += separator + std::to_string((ssrc - 1) / 4) + ":" + std::to_string((ssrc - 1) % 4) +
                " " + std::to_string(by_ssrc[ssrc]);
        separator = ", ";
    }
    if (by_ssrc[0] != 0)
        text += separator + std::string("other SSRCs ") + std::to_string(by_ssrc[0]);
    return text;
}

} // namespace pelkqelta::proxy
