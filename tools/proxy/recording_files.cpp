#include "recording_files.h"

#include <cstdio>

namespace pelkqelta::proxy {
namespace {

// More than one packet block costs beyond its payload (block, IPv4 and TCP headers, padding).
constexpr uint64_t kPacketCost = 128;

// What an event of `length` payload bytes may add to a file: its segments, and a handshake or
// the packets that end a connection.
uint64_t cost_of(size_t length) {
    return length + kPacketCost * (length / capture::CaptureWriter::kMaxSegmentPayload + 5);
}

size_t index_of(capture::Direction direction) {
    return direction == capture::Direction::to_hub ? 0 : 1;
}

} // namespace

std::string numbered_path(const std::string& path, unsigned number) {
    const size_t slash = path.rfind('/');
    const size_t name = slash == std::string::npos ? 0 : slash + 1;
    const size_t dot = path.rfind('.');
    // Appended to a string of its own: gcc 12's -O3 misjudges `"." + std::string` as an
    // overlapping copy (-Wrestrict).
    std::string text(1, '.');
    text += std::to_string(number);
    // A leading dot starts a hidden name, not an extension.
    if (dot == std::string::npos || dot <= name) return path + text;
    return path.substr(0, dot) + text + path.substr(dot);
}

RecordingFiles::RecordingFiles(std::string file_path, RecordingLimits recording_limits)
    : path(std::move(file_path)), limits(recording_limits) {
    current = limits.rotates() ? numbered_path(path, next_number++) : path;
    writer = std::make_unique<capture::CaptureWriter>(current);
    current_since = Clock::now();
    empty_size = writer->size();
}

RecordingFiles::Tracked* RecordingFiles::tracked(int connection) {
    if (connection < 0 || static_cast<size_t>(connection) >= connections.size()) return nullptr;
    return &connections[static_cast<size_t>(connection)];
}

bool RecordingFiles::make_room(size_t length, uint64_t time_ns, bool may_begin_file) {
    if (stopped) return false;
    const uint64_t cost = cost_of(length);
    const bool holds_packets = writer->size() > empty_size;
    if (!limits.rotates()) {
        if (limits.max_size == 0 || writer->size() + cost <= limits.max_size) return true;
        writer->flush();
        stopped = true;
        std::fprintf(stderr,
                     "qelta-proxy: %s: reached --max-size %llu bytes: recording stopped, "
                     "connections are still forwarded\n",
                     current.c_str(), static_cast<unsigned long long>(limits.max_size));
        return false;
    }
    // The end of a connection goes where its data went, whatever the limits.
    if (!may_begin_file) return true;
    const bool too_large = limits.rotate_size != 0 && writer->size() + cost > limits.rotate_size;
    // Compared in whole seconds: a rotation time of centuries in the clock's nanoseconds would
    // overflow and make every write begin a file.
    const bool too_old = limits.rotate_seconds != 0 &&
                         static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(
                                                   Clock::now() - current_since)
                                                   .count()) >= limits.rotate_seconds;
    if (holds_packets && (too_large || too_old)) begin_file(time_ns);
    if (limits.max_size != 0) {
        while (!kept.empty() && kept_total + writer->size() + cost > limits.max_size)
            remove_oldest();
        // The current file alone would pass the limit: it is begun anew, the old one removed.
        if (writer->size() > empty_size && writer->size() + cost > limits.max_size) {
            begin_file(time_ns);
            remove_oldest();
        }
    }
    return true;
}

void RecordingFiles::begin_file(uint64_t time_ns) {
    writer->flush();
    kept.push_back({current, writer->size()});
    kept_total += writer->size();
    current = numbered_path(path, next_number++);
    writer = std::make_unique<capture::CaptureWriter>(current);
    current_since = Clock::now();
    empty_size = writer->size();
    for (Tracked& connection : connections) {
        if (!connection.open) continue;
        connection.writer_id = writer->open_connection(
            connection.client_address, connection.client_port, connection.hub_address, time_ns);
        for (const capture::Direction direction :
             {capture::Direction::to_hub, capture::Direction::from_hub})
            if (connection.finished[index_of(direction)])
                writer->close_half(connection.writer_id, direction, time_ns);
    }
}

void RecordingFiles::remove_oldest() {
    if (kept.empty()) return;
    std::remove(kept.front().path.c_str());
    kept_total -= kept.front().size;
    kept.pop_front();
}

int RecordingFiles::open_connection(uint32_t client_address, uint16_t client_port,
                                    uint32_t hub_address, uint64_t time_ns) {
    Tracked connection{client_address, client_port, hub_address};
    if (make_room(0, time_ns, true)) {
        connection.writer_id =
            writer->open_connection(client_address, client_port, hub_address, time_ns);
    } else {
        connection.open = false;
    }
    connections.push_back(connection);
    return static_cast<int>(connections.size() - 1);
}

void RecordingFiles::write(int connection, capture::Direction direction, const uint8_t* bytes,
                           size_t length, uint64_t time_ns) {
    const Tracked* found = tracked(connection);
    if (found == nullptr || !found->open || !make_room(length, time_ns, true)) return;
    writer->write(found->writer_id, direction, bytes, length, time_ns);
}

void RecordingFiles::close_half(int connection, capture::Direction direction, uint64_t time_ns) {
    Tracked* found = tracked(connection);
    if (found == nullptr || !found->open || !make_room(0, time_ns, false)) return;
    found->finished[index_of(direction)] = true;
    writer->close_half(found->writer_id, direction, time_ns);
}

void RecordingFiles::reset(int connection, capture::Direction direction, uint64_t time_ns) {
    Tracked* found = tracked(connection);
    if (found == nullptr || !found->open || !make_room(0, time_ns, false)) return;
    writer->reset(found->writer_id, direction, time_ns);
    writer->close_connection(found->writer_id, time_ns);
    found->open = false;
}

void RecordingFiles::close_connection(int connection, uint64_t time_ns) {
    Tracked* found = tracked(connection);
    if (found == nullptr || !found->open) return;
    found->open = false;
    if (!make_room(0, time_ns, false)) return;
    writer->close_connection(found->writer_id, time_ns);
}

void RecordingFiles::flush() {
    if (!stopped) writer->flush();
}

} // namespace pelkqelta::proxy
