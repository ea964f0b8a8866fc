#include "recording.h"

#include "capture_file.h"
#include "link/commands.h"
#include "link/frame_format.h"
#include "request_parser.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cstdio>
#include <optional>

namespace pelkqelta::hub {
namespace {

using capture::Direction;

// The longest time line a replay follows: a sample packet recorded further from its start than
// a year has a damaged capture time, and waiting for it would overflow the replay's clock.
constexpr uint64_t kLongestTimeLineNs = 366ULL * 24 * 3600 * 1000000000;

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
    char client[INET_ADDRSTRLEN] = "?";
    const in_addr address{htonl(connection.client_address)};
    ::inet_ntop(AF_INET, &address, client, sizeof client);
    return "connection " + std::to_string(number) + " (from " + client + ":" +
           std::to_string(connection.client_port) + ")";
}

// The time of the client's first start command, if it sent one; a request stream that is not
// request frames refuses the recording.
std::optional<uint64_t> first_start(const Stream& requests, const std::string& where) {
    struct Sink final : RequestSink {
        const Stream& stream;
        size_t offset = 0; // of the next frame: frames follow each other when nothing is bad
        std::optional<uint64_t> start;
        bool bad = false;
        explicit Sink(const Stream& requests_stream) : stream(requests_stream) {}
        bool request(const RequestFrame& frame) override {
            if (!start && frame.code() == CMD_START_STOP_STREAM && frame.payload_length() >= 1 &&
                frame.payload()[0] != 0) {
                start = stream.time_at(offset);
            }
            offset += frame.length;
            return true;
        }
        void bad_input(const BadInput&) override { bad = true; }
    } sink(requests);
    RequestParser parser(ParserRules{kMaxFrameSize, false});
    parser.feed(requests.bytes.data(), requests.bytes.size(), sink);
    parser.report_skipped(sink);
    if (sink.bad) {
        throw RecordingError(where + ": the client's bytes at offset " +
                             std::to_string(sink.offset) + " are no request frame");
    }
    if (parser.buffered() != 0) {
        throw RecordingError(where + ": the client's bytes end inside a request frame");
    }
    return sink.start;
}

} // namespace

Recording load_recording(const std::string& path) {
    std::vector<capture::Connection> connections;
    try {
        connections = capture::read_capture(path);
    } catch (const capture::CaptureError& error) {
        throw RecordingError(error.what());
    }
    Recording recording;
    uint64_t line_end = 0; // ns: where the previous connection's packets ended
    size_t frames = 0;
    for (size_t number = 0; number < connections.size(); ++number) {
        const capture::Connection& connection = connections[number];
        const std::string where = path + ": " + name_of(connection, number + 1);
        const std::optional<uint64_t> start =
            first_start(stream_of(connection, Direction::to_hub), where);
        const Stream answers = stream_of(connection, Direction::from_hub);
        const std::vector<uint8_t>& bytes = answers.bytes;
        uint64_t last = 0;
        std::optional<uint64_t> first_packet;
        for (size_t at = 0; at < bytes.size();) {
            char problem[160] = "";
            const size_t left = bytes.size() - at;
            const size_t length = left >= 6 ? (size_t{bytes[at + 4]} << 8) | bytes[at + 5] : 0;
            if (bytes[at] != kResponseStart0 || (left > 1 && bytes[at + 1] != kResponseStart1)) {
                std::snprintf(problem, sizeof problem,
                              "the hub's bytes at offset %zu start no hub frame", at);
            } else if (left < kHeaderSize || length > left) {
                std::snprintf(problem, sizeof problem,
                              "the hub's bytes end inside a frame that starts at offset %zu", at);
            } else if (length < kHeaderSize) {
                std::snprintf(problem, sizeof problem,
                              "the hub's frame at offset %zu claims a length of %zu", at, length);
            }
            if (problem[0] != '\0') throw RecordingError(where + ": " + problem);
            const uint8_t code = bytes[at + 3];
            std::vector<uint8_t> payload(bytes.begin() +
                                             static_cast<std::ptrdiff_t>(at + kHeaderSize),
                                         bytes.begin() + static_cast<std::ptrdiff_t>(at + length));
            if (code == NOTE_SAMPLES) {
                // On the time line from the first start command (or the first packet).
                const uint64_t time = answers.time_at(at);
                const uint64_t anchor = start.value_or(first_packet.value_or(time));
                if (!first_packet) first_packet = time;
                const uint64_t offset = time > anchor ? time - anchor : 0;
                if (offset > kLongestTimeLineNs - line_end) {
                    std::snprintf(problem, sizeof problem,
                                  "the sample packet at offset %zu of the hub's bytes comes more "
                                  "than a year into the replay (a damaged capture time)",
                                  at);
                    throw RecordingError(where + ": " + problem);
                }
                last = std::max(last, offset);
                recording.packets.push_back(
                    {std::chrono::nanoseconds{static_cast<int64_t>(line_end + offset)},
                     std::move(payload)});
            } else if (const CommandInfo* row = find_command(code);
                       row == nullptr || row->request) {
                // Other notifications are not replayed; every other code answers a request.
                recording.responses[code].push_back(std::move(payload));
            }
            ++frames;
            at += length;
        }
        line_end += last;
    }
    if (frames == 0) throw RecordingError(path + ": no hub frame recorded, nothing to replay");
    return recording;
}

} // namespace pelkqelta::hub
