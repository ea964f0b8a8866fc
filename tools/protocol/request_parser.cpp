#include "request_parser.h"

#include "frame_scanner.h"
#include "link/frame_format.h"

#include <algorithm>
#include <cstring>

namespace pelkqelta::protocol {
namespace {

// Room for a large receive beside the longest frame. The unparsed rest (at most about a frame)
// is moved down only once the free end is below kCompactBelow, so that the move costs no more
// than the bytes parsed since the last one.
constexpr size_t kReceiveRoom = 65536 + 1024;
constexpr size_t kCompactBelow = 16384;

size_t clamped_length(size_t max_length) {
    return std::clamp<size_t>(max_length, kHeaderSize, kMaxFrameSize);
}

} // namespace

RequestParser::RequestParser(ParserRules parser_rules)
    : rules(parser_rules), buffer(kReceiveRoom + clamped_length(parser_rules.max_length)),
      checks(buffer.size()) {
    rules.max_length = clamped_length(rules.max_length);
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

// Scans the unparsed bytes; what is left afterwards is an incomplete frame (or the first bytes
// of one), or what the sink did not want yet. Check values come from the index over the buffer,
// so a bad frame costs the same whatever length it claims.
bool RequestParser::parse(RequestSink& sink) {
    const uint8_t* bytes = buffer.data();
    const ScanRules scan_rules =
        request_rules(rules.max_length, rules.reject_bad_check_value ? Check::reject : Check::flag);
    size_t at = start;
    halted = false;
    while (at < used && !halted) {
        const Scanned s = scan_front(bytes, at, used - at, scan_rules, checks);
        if (s.found == Found::incomplete) break;
        BadInput what{};
        what.code = s.code;
        what.length = s.length;
        switch (s.found) {
        case Found::incomplete:
        case Found::stray:
            skipped += s.consumed;
            break;
        case Found::short_length:
        case Found::long_length:
            what.kind = s.found == Found::short_length ? BadInputKind::short_length
                                                       : BadInputKind::long_length;
            report(sink, what);
            break;
        case Found::bad_check:
            what.kind = BadInputKind::bad_check_value;
            what.check = s.check;
            what.expected = s.expected;
            report(sink, what);
            break;
        case Found::frame:
            report_skipped(sink);
            halted = !sink.request(RequestFrame{bytes + at, s.length, s.check_ok});
            break;
        }
        at += s.consumed;
    }
    const bool consumed = at != start;
    start = at;
    if (start == used) {
        start = 0;
        used = 0;
        checks.restart();
    } else if (start != 0 && space_size() < kCompactBelow) {
        std::memmove(buffer.data(), buffer.data() + start, used - start);
        checks.drop_front(start);
        used -= start;
        start = 0;
    }
    return consumed;
}

void RequestParser::drop_incomplete(RequestSink& sink) {
    if (buffered() == 0) return;
    BadInput what{BadInputKind::stale_frame};
    what.count = buffered();
    report(sink, what);
    start += std::min<size_t>(2, buffered());
    parse(sink);
}

} // namespace pelkqelta::protocol
