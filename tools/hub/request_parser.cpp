#include "request_parser.h"

#include "link/crc5.h"
#include "link/frame_format.h"

#include <algorithm>
#include <cstring>

namespace pelkqelta::hub {
namespace {

// Room for the longest frame plus a large receive, so a receive never has to wait for parsing.
constexpr size_t kBufferSize = 65536 + 1024;

uint8_t check_value_of(const uint8_t* frame, size_t length) {
    uint8_t header[kHeaderSize];
    std::memcpy(header, frame, kHeaderSize);
    header[6] = 0;
    uint8_t reg = crc5_update(kCrc5Start, header, kHeaderSize);
    reg = crc5_update(reg, frame + kHeaderSize, length - kHeaderSize);
    return crc5_finalize(reg);
}

} // namespace

RequestParser::RequestParser(ParserRules parser_rules)
    : rules(parser_rules), buffer(std::max(kBufferSize, parser_rules.max_length + 1)) {
    rules.max_length = std::clamp<size_t>(rules.max_length, kHeaderSize, kMaxFrameSize);
}

bool RequestParser::commit(size_t count, RequestSink& sink) {
    used += std::min(count, space_size());
    return parse(sink);
}

bool RequestParser::feed(const uint8_t* bytes, size_t count, RequestSink& sink) {
    bool consumed = false;
    while (count > 0) {
        const size_t piece = std::min(count, space_size());
        if (piece == 0) break;
        std::memcpy(space(), bytes, piece);
        consumed = commit(piece, sink) || consumed;
        if (halted) break; // the rest is not wanted now
        bytes += piece;
        count -= piece;
    }
    return consumed;
}

void RequestParser::report(RequestSink& sink, const BadInput& what) {
    report_skipped(sink);
    sink.bad_input(what);
}

void RequestParser::report_skipped(RequestSink& sink) {
    if (skipped == 0) return;
    BadInput what{BadInputKind::skipped_bytes};
    what.count = skipped;
    skipped = 0;
    sink.bad_input(what);
}

// Scans the buffer from its start; what is left afterwards is an incomplete frame (or the first
// bytes of one), moved to the front.
bool RequestParser::parse(RequestSink& sink) {
    const uint8_t* bytes = buffer.data();
    size_t at = 0;
    halted = false;
    while (at < used) {
        if (bytes[at] != kRequestStart0 || (at + 1 < used && bytes[at + 1] != kRequestStart1)) {
            ++skipped;
            ++at;
            continue;
        }
        if (used - at < kHeaderSize) break;
        const size_t length = (size_t{bytes[at + 4]} << 8) | bytes[at + 5];
        if (length < kHeaderSize || length > rules.max_length) {
            BadInput what{length < kHeaderSize ? BadInputKind::short_length
                                               : BadInputKind::long_length};
            what.code = bytes[at + 3];
            what.length = length;
            report(sink, what);
            at += 2;
            continue;
        }
        if (used - at < length) break;
        const uint8_t expected = check_value_of(bytes + at, length);
        const bool check_ok = bytes[at + 6] == expected;
        if (!check_ok && rules.reject_bad_check_value) {
            BadInput what{BadInputKind::bad_check_value};
            what.code = bytes[at + 3];
            what.length = length;
            what.check = bytes[at + 6];
            what.expected = expected;
            report(sink, what);
            at += 2;
            continue;
        }
        report_skipped(sink);
        const bool go_on = sink.request(RequestFrame{bytes + at, length, check_ok});
        at += length;
        if (!go_on) {
            halted = true;
            break;
        }
    }
    if (at == 0) return false; // an incomplete frame already at the front stays where it is
    std::memmove(buffer.data(), buffer.data() + at, used - at);
    used -= at;
    return true;
}

void RequestParser::drop_incomplete(RequestSink& sink) {
    if (used == 0) return;
    BadInput what{BadInputKind::stale_frame};
    what.count = used;
    report(sink, what);
    const size_t skip = std::min<size_t>(2, used);
    std::memmove(buffer.data(), buffer.data() + skip, used - skip);
    used -= skip;
    parse(sink);
}

} // namespace pelkqelta::hub
