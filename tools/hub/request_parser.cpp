/*
 * Collects received bytes in one buffer of fixed size and hands complete frames to a sink. Both
 * ways in, commit() and feed(), end in parse(), which walks the buffer, reports bad input and
 * moves the unfinished rest to the front. Skipped bytes are counted across calls and reported just
 * before the next frame or other bad input, so reports follow the order of the bytes. A sink that
 * returns false halts the walk, and the bytes behind that request stay buffered.
 */
#include "request_parser.h"

#include "frame_scanner.h"
#include "link/frame_format.h"

#include <algorithm>
#include <cstring>

namespace pelkqelta::hub {
namespace {

// Room for the longest frame plus a large receive, so a receive never has to wait for parsing.
constexpr size_t kBufferSize = 65536 + 1024;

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
        // With a full buffer no piece fits, and the loop would never end.
        if (piece == 0) break;
        std::memcpy(space(), bytes, piece);
        // commit() stands on the left so that || cannot skip it once something was consumed.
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
    const frames::ScanRules scan_rules =
        frames::request_rules(rules.max_length, rules.reject_bad_check_value ? frames::Check::reject
                                                                             : frames::Check::flag);
    size_t at = 0;
    halted = false;
    while (at < used && !halted) {
        const frames::Scanned s = frames::scan_front(bytes + at, used - at, scan_rules);
        if (s.found == frames::Found::incomplete) break;
        BadInput what{};
        what.code = s.code;
        what.length = s.length;
        switch (s.found) {
        case frames::Found::incomplete:
        case frames::Found::stray:
            skipped += s.consumed;
            break;
        case frames::Found::short_length:
        case frames::Found::long_length:
            what.kind = s.found == frames::Found::short_length ? BadInputKind::short_length
                                                               : BadInputKind::long_length;
            report(sink, what);
            break;
        case frames::Found::bad_check:
            what.kind = BadInputKind::bad_check_value;
            what.check = s.check;
            what.expected = s.expected;
            report(sink, what);
            break;
        case frames::Found::frame:
            report_skipped(sink);
            // The frame points into the buffer, so nothing is moved until the loop ends. A request
            // at which the sink halts still counts as consumed and is not delivered again.
            halted = !sink.request(RequestFrame{bytes + at, s.length, s.check_ok});
            break;
        }
        at += s.consumed;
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
    // Losing the start bytes makes the scan look further in, so a request inside the stale bytes
    // can still be delivered although the report counted them. A buffer of one byte loses just
    // that one.
    const size_t skip = std::min<size_t>(2, used);
    std::memmove(buffer.data(), buffer.data() + skip, used - skip);
    used -= skip;
    parse(sink);
}

} // namespace pelkqelta::hub
