#include "recording.h"

#include "capture_file.h"
#include "frame_scanner.h"
#include "link/commands.h"
#include "link/frame_format.h"
#include "sample_signal.h"

#include <algorithm>
#include <cstdio>
#include <optional>

namespace pelkqelta::hub {
namespace {

using capture::Direction;
using protocol::Found;

// The longest time line a replay follows: a sample packet recorded further from its start than
// a year has a damaged capture time, and waiting for it would overflow the replay's clock.
constexpr uint64_t kLongestTimeLineNs = 366ULL * 24 * 3600 * 1000000000;
constexpr size_t kSsrcOffset = 8; // in the RTP header

// One direction of a connection as one byte stream, with the capture time of every segment.
struct Stream {
    std::vector<uint8_t> bytes;
    std::vector<std::pair<size_t, uint64_t>> times; // (first byte's offset, time in ns)

    uint64_t time_at(size_t offset) const {
        auto after = std::upper_bound(times.begin(), times.end(), offset,
                                      [](size_t value, const std::pair<size_t, uint64_t>& entry) {
                                          return value < entry.first;
                                      });
        return after == times.begin() ? 0 : std::prev(after)->second;
    }
};

Stream stream_of(const capture::Connection& connection, Direction direction) {
    Stream stream;
    for (const capture::Segment& segment : connection.segments) {
        if (segment.direction != direction || segment.bytes.empty()) continue;
        stream.times.emplace_back(stream.bytes.size(), segment.time_ns);
        stream.bytes.insert(stream.bytes.end(), segment.bytes.begin(), segment.bytes.end());
    }
    return stream;
}

std::string name_of(const capture::Connection& connection, size_t number) {
    return "connection " + std::to_string(number) + " (from " +
           capture::endpoint_text(connection.client_ip, connection.client_port) + ")";
}

// The frames of one direction's bytes, and what lies between them.
struct Scan {
    struct Frame {
        size_t at, length;
    };
    struct Skipped {
        size_t at, count;
        Found first;    // what begins the run: stray bytes or an impossible header
        size_t claimed; // the length that header claims
    };
    std::vector<Frame> frames;
    std::vector<Skipped> skipped;
    std::optional<size_t> cut_at; // a frame that the bytes end inside begins here
    size_t cut_length = 0;        // its length, when its header is complete

    void skip(size_t at, size_t count, Found found, size_t claimed) {
        if (!skipped.empty() && skipped.back().at + skipped.back().count == at) {
            skipped.back().count += count;
        } else {
            skipped.push_back({at, count, found, claimed});
        }
    }
};

// The stream ends: a header there that claims more bytes than follow is either the last frame,
// cut off, or garbage that merely looks like a header. The search goes on behind its start
// bytes; only when no frame follows is it taken for the cut-off last frame.
Scan scan_stream(const std::vector<uint8_t>& bytes, const protocol::ScanRules& rules) {
    Scan scan;
    size_t at = 0;
    size_t runs_before_cut = 0;
    // Check values from one index over the whole stream, so that headers a few bytes apart
    // claiming long frames cost no more than other bytes.
    protocol::CheckIndex checks(bytes.size());
    while (at < bytes.size()) {
        const protocol::Scanned s =
            protocol::scan_front(bytes.data(), at, bytes.size() - at, rules, checks);
        if (s.found == Found::frame) {
            scan.frames.push_back({at, s.length});
            scan.cut_at.reset();
            at += s.consumed;
            continue;
        }
        size_t consumed = s.consumed;
        if (s.found == Found::incomplete) {
            if (!scan.cut_at) {
                scan.cut_at = at;
                scan.cut_length = s.length;
                runs_before_cut = scan.skipped.size();
            }
            consumed = std::min<size_t>(2, bytes.size() - at);
        }
        scan.skip(at, consumed, s.found, s.length);
        at += consumed;
    }
    if (scan.cut_at) {
        // What was skipped from the cut frame on is that frame.
        scan.skipped.resize(std::min(scan.skipped.size(), runs_before_cut + 1));
        if (!scan.skipped.empty()) {
            Scan::Skipped& last = scan.skipped.back();
            if (last.at >= *scan.cut_at) {
                scan.skipped.pop_back();
            } else {
                last.count = std::min(last.count, *scan.cut_at - last.at);
            }
        }
    }
    return scan;
}

struct Problems {
    const std::string& where;
    const RecordingRules& rules;
    std::vector<std::string>& warnings;

    // Refuses in strict mode; otherwise warns that `what` was left out.
    void left_out(const std::string& strict_refusal, const std::string& what) const {
        if (rules.strict) throw RecordingError(where + ": " + strict_refusal);
        warnings.push_back(where + ": " + what);
    }
};

std::string range(size_t at, size_t count) {
    return std::to_string(at) + " to " + std::to_string(at + count);
}

void report_requests(const Scan& scan, const Problems& problems) {
    for (const Scan::Skipped& run : scan.skipped) {
        problems.left_out(
            "the client's bytes at offset " + std::to_string(run.at) + " are no request frame",
            "the client's bytes " + range(run.at, run.count) + " are no request frame; skipped");
    }
    if (scan.cut_at) {
        problems.left_out("the client's bytes end inside a request frame",
                          "the client's bytes end inside a request frame that starts at offset " +
                              std::to_string(*scan.cut_at) + "; left out");
    }
}

void report_answers(const Scan& scan, size_t size, const Problems& problems) {
    for (const Scan::Skipped& run : scan.skipped) {
        const std::string refusal =
            run.first == Found::short_length
                ? "the hub's frame at offset " + std::to_string(run.at) + " claims a length of " +
                      std::to_string(run.claimed)
                : "the hub's bytes at offset " + std::to_string(run.at) + " start no hub frame";
        problems.left_out(refusal, "the hub's bytes " + range(run.at, run.count) +
                                       " are no hub frame; skipped");
    }
    if (scan.cut_at) {
        const size_t have = size - *scan.cut_at;
        const std::string part =
            scan.cut_length != 0
                ? std::to_string(have) + " of its " + std::to_string(scan.cut_length) + " bytes"
                : std::to_string(have) + " bytes of its header";
        problems.left_out("the hub's bytes end inside a frame that starts at offset " +
                              std::to_string(*scan.cut_at),
                          "the hub's bytes end inside a frame that starts at offset " +
                              std::to_string(*scan.cut_at) + " (" + part + "); left out");
    }
}

// The time of the client's first start command, if it sent one.
std::optional<uint64_t> first_start(const Stream& requests, const Scan& scan) {
    for (const Scan::Frame& frame : scan.frames) {
        const uint8_t* bytes = requests.bytes.data() + frame.at;
        if (bytes[3] == CMD_START_STOP_STREAM && frame.length > kHeaderSize &&
            bytes[kHeaderSize] != 0)
            return requests.time_at(frame.at);
    }
    return std::nullopt;
}

uint32_t slot_of(const std::vector<uint8_t>& packet) {
    if (packet.size() < kSsrcOffset + 4) return kNoSlot;
    const uint32_t ssrc = static_cast<uint32_t>(packet[kSsrcOffset]) << 24 |
                          static_cast<uint32_t>(packet[kSsrcOffset + 1]) << 16 |
                          static_cast<uint32_t>(packet[kSsrcOffset + 2]) << 8 |
                          packet[kSsrcOffset + 3];
    return ssrc >= 1 && ssrc <= kStreamSlots ? ssrc - 1 : kNoSlot;
}

} // namespace

Recording load_recording(const std::string& path, const RecordingRules& rules) {
    Recording recording;
    std::vector<capture::Connection> connections;
    try {
        connections = capture::read_capture(path, rules.strict ? nullptr : &recording.warnings);
    } catch (const capture::CaptureError& error) {
        throw RecordingError(error.what());
    }
    if (rules.connection > connections.size()) {
        throw RecordingError(path + ": there is no connection " + std::to_string(rules.connection) +
                             ": the file holds " + std::to_string(connections.size()));
    }
    // Strict mode takes the frames as they stand, as the recording tools wrote them; otherwise
    // a frame counts only when its check value is right, so that the search for the first real
    // frame in a stream that starts mid-frame is not fooled by bytes that look like a header.
    const protocol::Check check = rules.strict ? protocol::Check::ignore : protocol::Check::reject;
    const protocol::ScanRules request_rules = protocol::request_rules(
        kMaxFrameSize, rules.strict ? protocol::Check::flag : protocol::Check::reject);
    const protocol::ScanRules answer_rules = protocol::hub_rules(check);

    uint64_t line_end = 0; // ns: where the previous connection's packets ended
    size_t frames = 0;
    std::vector<std::string> streaming; // the connections that recorded sample packets
    for (size_t number = 1; number <= connections.size(); ++number) {
        if (rules.connection != 0 && number != rules.connection) continue;
        const capture::Connection& connection = connections[number - 1];
        const std::string where = path + ": " + name_of(connection, number);
        const Problems problems{where, rules, recording.warnings};
        const Stream requests = stream_of(connection, Direction::to_hub);
        const Stream answers = stream_of(connection, Direction::from_hub);
        const Scan asked = scan_stream(requests.bytes, request_rules);
        const Scan answered = scan_stream(answers.bytes, answer_rules);
        if (!rules.strict && asked.frames.empty() && answered.frames.empty()) {
            // Another protocol on the port, or a probe that sent nothing.
            recording.warnings.push_back(
                where + ": " +
                (requests.bytes.empty() && answers.bytes.empty()
                     ? std::string("no bytes in either direction")
                     : std::to_string(requests.bytes.size()) + " bytes from the client and " +
                           std::to_string(answers.bytes.size()) +
                           " from the hub hold no frame of this protocol") +
                "; connection skipped");
            continue;
        }
        report_requests(asked, problems);
        report_answers(answered, answers.bytes.size(), problems);

        const std::optional<uint64_t> start = first_start(requests, asked);
        const std::vector<uint8_t>& bytes = answers.bytes;
        uint64_t last = 0;
        std::optional<uint64_t> first_packet;
        const size_t packets_before = recording.packets.size();
        for (const Scan::Frame& frame : answered.frames) {
            const size_t at = frame.at;
            const uint8_t code = bytes[at + 3];
            std::vector<uint8_t> payload(
                bytes.begin() + static_cast<std::ptrdiff_t>(at + kHeaderSize),
                bytes.begin() + static_cast<std::ptrdiff_t>(at + frame.length));
            if (code == NOTE_SAMPLES) {
                // On the time line from the first start command (or the first packet).
                const uint64_t time = answers.time_at(at);
                const uint64_t anchor = start.value_or(first_packet.value_or(time));
                if (!first_packet) first_packet = time;
                const uint64_t offset = time > anchor ? time - anchor : 0;
                if (offset > kLongestTimeLineNs - line_end) {
                    char problem[160];
                    std::snprintf(problem, sizeof problem,
                                  "the sample packet at offset %zu of the hub's bytes comes more "
                                  "than a year into the replay (a damaged capture time)",
                                  at);
                    throw RecordingError(where + ": " + problem);
                }
                last = std::max(last, offset);
                const uint32_t slot = slot_of(payload);
                if (slot != kNoSlot) recording.recorded_slots |= 1U << slot;
                recording.packets.push_back(
                    {std::chrono::nanoseconds{static_cast<int64_t>(line_end + offset)}, slot,
                     std::move(payload)});
            } else if (const CommandInfo* row = find_command(code);
                       row == nullptr || row->request) {
                // Other notifications are not replayed; every other code answers a request.
                recording.responses[code].push_back(std::move(payload));
            }
            ++frames;
        }
        line_end += last;
        if (recording.packets.size() != packets_before)
            streaming.push_back(name_of(connection, number));
    }
    if (streaming.size() > 1) {
        // Joined, the streams of several sessions look like one whose counters and signal jump
        // where a connection ends; say so once, with the way to replay one session alone.
        std::string names;
        for (size_t i = 0; i < streaming.size(); ++i)
            names += (i == 0 ? "" : i + 1 == streaming.size() ? " and " : ", ") + streaming[i];
        recording.notes.push_back(path + ": " + names +
                                  " recorded sample packets; they are replayed one after the "
                                  "other as one stream; give --connection N to replay one "
                                  "connection alone");
    }
    if (frames == 0) throw RecordingError(path + ": no hub frame recorded, nothing to replay");
    return recording;
}

} // namespace pelkqelta::hub
