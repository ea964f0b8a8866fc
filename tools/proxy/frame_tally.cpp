#include "frame_tally.h"

#include "link/commands.h"
#include "link/frame_format.h"

#include <cstdio>

namespace pelkqelta::proxy {
namespace {

constexpr size_t kSsrcOffset = kHeaderSize + 8; // RTP: flags, type, sequence, timestamp, SSRC

std::string code_name(unsigned code) {
    if (const CommandInfo* row = find_command(static_cast<uint8_t>(code))) return row->name;
    char text[16];
    std::snprintf(text, sizeof text, "code %02X", code);
    return text;
}

} // namespace

FrameTally::FrameTally(bool requests)
    : start0(requests ? kRequestStart0 : kResponseStart0),
      start1(requests ? kRequestStart1 : kResponseStart1) {}

void FrameTally::take_header_byte(uint8_t byte) {
    // Looking for the two start bytes; anything else before them is stray.
    if (seen == 0 && byte != start0) {
        ++stray;
        return;
    }
    if (seen == 1 && byte != start1) {
        ++stray;              // the first start byte was none
        if (byte != start0) { // else it may begin the next frame
            ++stray;
            seen = 0;
        }
        return;
    }
    head[seen++] = byte;
    if (seen == kHeaderSize) {
        length = static_cast<size_t>(head[4]) << 8 | head[5];
        if (length < kHeaderSize) { // describes no frame: count its bytes as stray, resync
            stray += kHeaderSize;
            seen = 0;
        }
    }
}

void FrameTally::feed(const uint8_t* bytes, size_t count) {
    total_bytes += count;
    size_t i = 0;
    while (i < count) {
        if (seen < kHeaderSize) {
            take_header_byte(bytes[i++]);
            if (seen != kHeaderSize || length != kHeaderSize) continue;
        } else {
            // The payload: as much of it as this piece holds, skipped but for the RTP header's
            // first bytes.
            const size_t take = std::min(length - seen, count - i);
            for (size_t k = 0; k < take && seen + k < head.size(); ++k)
                head[seen + k] = bytes[i + k];
            seen += take;
            i += take;
        }
        if (seen == length) {
            ++total_frames;
            const uint8_t code = head[3];
            ++by_code[code];
            if (code == NOTE_SAMPLES && length >= kSsrcOffset + 4) {
                const uint32_t ssrc = static_cast<uint32_t>(head[kSsrcOffset]) << 24 |
                                      static_cast<uint32_t>(head[kSsrcOffset + 1]) << 16 |
                                      static_cast<uint32_t>(head[kSsrcOffset + 2]) << 8 |
                                      head[kSsrcOffset + 3];
                ++by_ssrc[ssrc >= 1 && ssrc <= 28 ? ssrc : 0];
            }
            seen = 0;
        }
    }
}

std::string FrameTally::describe() const {
    std::string text =
        std::to_string(total_frames) + " frames, " + std::to_string(total_bytes) + " bytes";
    const char* separator = ": ";
    for (unsigned code = 0; code < 256; ++code) {
        if (by_code[code] == 0) continue;
        text += separator + code_name(code) + " " + std::to_string(by_code[code]);
        separator = ", ";
    }
    if (stray != 0) text += "; " + std::to_string(stray) + " bytes outside frames";
    return text;
}

std::string FrameTally::describe_streams() const {
    std::string text;
    const char* separator = "streams ";
    for (uint32_t ssrc = 1; ssrc <= 28; ++ssrc) {
        if (by_ssrc[ssrc] == 0) continue;
        text += separator + std::to_string((ssrc - 1) / 4) + ":" + std::to_string((ssrc - 1) % 4) +
                " " + std::to_string(by_ssrc[ssrc]);
        separator = ", ";
    }
    if (by_ssrc[0] != 0)
        text += separator + std::string("other SSRCs ") + std::to_string(by_ssrc[0]);
    return text;
}

} // namespace pelkqelta::proxy
