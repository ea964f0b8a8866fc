#include "connection.h"

#include "hub_log.h"
#include "link/commands.h"
#include "link/frame_format.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <pb_encode.h>
#include <poll.h>
#include <sys/socket.h>
#include <thread>

namespace pelkqelta::hub {
namespace {

// Output is sent once this much has been built up, even in the middle of a burst of packets.
constexpr size_t kFlushThreshold = 256 * 1024;
// Longest wait for input, so that a stopping server is noticed.
constexpr int kMaxWaitMs = 250;

} // namespace

Connection::Connection(ConnectionSocket& connection_socket, std::string peer_name,
                       const HubOptions& hub_options, HubState& hub_state,
                       const std::atomic<bool>& server_stopping,
                       std::unique_ptr<Responder> connection_responder,
                       std::unique_ptr<Streamer> connection_streamer)
    : socket(connection_socket), peer(std::move(peer_name)), options(hub_options), state(hub_state),
      stopping(server_stopping), responder(std::move(connection_responder)),
      streamer(std::move(connection_streamer)), bad_log(peer) {
    output.reserve(kFlushThreshold + 65536);
    const Clock::time_point now = Clock::now();
    next_sensor_entry = now + std::chrono::milliseconds(options.sensor_entry_every_ms);
    next_record_list = now + std::chrono::milliseconds(options.record_list_every_ms);
    last_activity = now;
}

void Connection::run() {
    const int on = 1;
    ::setsockopt(socket.get(), IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    bool idle_ended = false;
    while (!stopping.load() && !gone) {
        if (parser.stopped() && !answers_full()) resume_parsing();
        // Answers left over from a resumed parse go out without waiting.
        const int timeout = output.empty() ? wait_timeout_ms(Clock::now()) : 0;
        // While answers pile up (delayed ones can), the client's input is left unread.
        const bool reading = !parser.stopped();
        pollfd wait{socket.get(), static_cast<short>(reading ? POLLIN : 0), 0};
        const int ready = ::poll(&wait, 1, timeout);
        if (ready < 0 && errno != EINTR) {
            log_line("%s: poll failed: %s", peer.c_str(), std::strerror(errno));
            break;
        }
        if (ready > 0 && !reading) break; // an error or a hang-up: the client is gone
        if (ready > 0 && !receive()) break;
        const Clock::time_point now = Clock::now();
        if (idle_too_long(now)) {
            idle_ended = true;
            break;
        }
        drop_stale_incomplete_frame(now);
        bad_log.tick(now);
        while (!delayed.empty() && delayed.front().due <= now && !ending) {
            output.insert(output.end(), delayed.front().bytes.begin(), delayed.front().bytes.end());
            for (int i = 0; i < delayed.front().frames; ++i)
                count_frame();
            delayed_bytes -= delayed.front().bytes.size();
            delayed.pop_front();
        }
        streamer->produce(now, *this);
        send_due_notifications(now);
        if (!flush()) break;
    }
    bad_log.finish();
    if (ending) {
        if (!options.quiet) {
            log_line("%s: %s after %llu frames", peer.c_str(), reset_at_end ? "reset" : "closed",
                     static_cast<unsigned long long>(frames_sent));
        }
        socket.end(reset_at_end);
    } else if (idle_ended) {
        socket.end(false);
    }
}

// Nothing received and nothing sent for --idle-timeout: the connection is closed, so that
// clients that connect and then do nothing cannot keep the connections for good.
bool Connection::idle_too_long(Clock::time_point now) {
    if (options.idle_timeout_s == 0 ||
        now - last_activity < std::chrono::seconds(options.idle_timeout_s))
        return false;
    if (!options.quiet) {
        log_line("%s: idle for %u s: closing", peer.c_str(), options.idle_timeout_s);
    }
    return true;
}

bool Connection::answers_full() const {
    return output.size() + delayed_bytes >= kMaxPendingAnswers;
}

// Parses the requests left over when answers piled up, now that they are sent.
void Connection::resume_parsing() {
    const bool consumed = parser.commit(0, *this);
    parser.report_skipped(*this);
    after_parse(consumed);
}

bool Connection::receive() {
    const ssize_t received = ::recv(socket.get(), parser.space(), parser.space_size(), 0);
    if (received == 0) {
        if (!options.quiet && !stopping.load()) log_line("%s: client left", peer.c_str());
        return false;
    }
    if (received < 0) {
        if (errno == EINTR || errno == EAGAIN) return true;
        if (!stopping.load()) {
            log_line("%s: receive failed: %s", peer.c_str(), std::strerror(errno));
        }
        return false;
    }
    last_activity = Clock::now();
    const bool consumed = parser.commit(static_cast<size_t>(received), *this);
    // Garbage is reported as it comes, not only when a frame follows it.
    parser.report_skipped(*this);
    after_parse(consumed);
    return true;
}

// An incomplete frame is given up when no byte of the input has been consumed for a while.
// Bytes left unparsed while answers pile up are no incomplete frame.
void Connection::after_parse(bool consumed) {
    if (parser.buffered() == 0 || parser.stopped()) {
        incomplete = false;
    } else if (!incomplete || consumed) {
        incomplete = true;
        incomplete_since = Clock::now();
    }
}

void Connection::drop_stale_incomplete_frame(Clock::time_point now) {
    if (!incomplete || parser.stopped() || now - incomplete_since < protocol::kIncompleteFrameLimit)
        return;
    incomplete = false;
    parser.drop_incomplete(*this);
    parser.report_skipped(*this);
    after_parse(true);
}

bool Connection::request(const protocol::RequestFrame& frame) {
    if (ending) return false;
    if (options.no_answer.count(frame.code()) == 0) responder->answer(frame, *this);
    return !ending && !answers_full();
}

void Connection::bad_input(const protocol::BadInput& what) {
    bad_log.note(what, Clock::now());
}

void Connection::bad_request(BadKind kind, const std::string& line) {
    bad_log.note(kind, 1, line, Clock::now());
}

void Connection::event(const std::string& line) {
    if (!options.quiet) log_line("%s: %s", peer.c_str(), line.c_str());
}

void Connection::stream(bool start) {
    event(start ? "streaming started" : "streaming stopped");
    streamer->start(start, Clock::now());
}

// A response goes out now, or after --delay; a malformed notification, when asked for, is sent
// right before it.
void Connection::respond(uint8_t code, uint8_t sequence, const uint8_t* payload, size_t length) {
    if (options.delay_ms == 0) {
        put_malformed_note(output);
        put_frame(output, code, sequence, payload, length);
        return;
    }
    Delayed later{Clock::now() + std::chrono::milliseconds(options.delay_ms), {}, 1};
    if (options.malformed_note != MalformedNote::none) later.frames = 2;
    put_malformed_note(later.bytes);
    put_frame(later.bytes, code, sequence, payload, length);
    delayed_bytes += later.bytes.size();
    delayed.push_back(std::move(later));
}

void Connection::put_frame(std::vector<uint8_t>& into, uint8_t code, uint8_t sequence,
                           const uint8_t* payload, size_t length) {
    if (ending) return; // nothing more after the frame that ends the connection
    const size_t at = into.size();
    into.resize(at + kHeaderSize + length);
    // The payload is copied first because build_frame_header() is given its place inside the
    // frame. The length test keeps a null payload away from memcpy.
    if (length != 0) std::memcpy(into.data() + at + kHeaderSize, payload, length);
    build_frame_header(into.data() + at, kResponseStart0, kResponseStart1, sequence & 0x7F, code,
                       into.data() + at + kHeaderSize, length);
    // Only the address tells the two kinds of buffer apart: a frame for `delayed` must not count
    // towards the limit before it is released.
    if (&into == &output) count_frame();
}

// Lets the streamer write a payload in place, without a copy. The pointer holds until `output`
// next changes, so nothing may be appended or flushed before commit_frame(). Unlike put_frame()
// this does not test `ending`; the caller has to ask open() first.
uint8_t* Connection::reserve_frame(uint8_t code, size_t payload_length) {
    reserved_at = output.size();
    output.resize(reserved_at + kHeaderSize + payload_length);
    // Parks the code in the header until commit_frame() reads it back as frame[3].
    output[reserved_at + 3] = code;
    return output.data() + reserved_at + kHeaderSize;
}

void Connection::commit_frame() {
    uint8_t* frame = output.data() + reserved_at;
    // The length is whatever follows the header up to the end of `output`, which is right only
    // while the reserved frame is the last thing in it.
    const size_t payload_length = output.size() - reserved_at - kHeaderSize;
    build_frame_header(frame, kResponseStart0, kResponseStart1, note_sequence, frame[3],
                       frame + kHeaderSize, payload_length);
    // Samples and notifications share this 7-bit sequence: 127 is followed by 0.
    note_sequence = static_cast<uint8_t>((note_sequence + 1) & 0x7F);
    count_frame();
}

bool Connection::flush_if_large() {
    return output.size() < kFlushThreshold || flush();
}

void Connection::count_frame() {
    ++frames_sent;
    // parse_options() refuses both limits together, so at most one is non-zero. With --reset-after
    // 3 the third frame sets `ending` and `reset_at_end`.
    const uint64_t limit = options.close_after != 0 ? options.close_after : options.reset_after;
    if (limit != 0 && frames_sent >= limit) {
        ending = true;
        reset_at_end = options.reset_after != 0;
    }
}

void Connection::put_notification(uint8_t code, const uint8_t* payload, size_t length) {
    put_frame(output, code, note_sequence, payload, length);
    note_sequence = static_cast<uint8_t>((note_sequence + 1) & 0x7F);
}

// The frame goes through put_frame() like any other and takes a notification sequence number; the
// fault lies in the payload alone.
void Connection::put_malformed_note(std::vector<uint8_t>& into) {
    switch (options.malformed_note) {
    case MalformedNote::none:
        return;
    case MalformedNote::sensor_entry: {
        // Field 1's key with no value after it: the payload ends inside a field.
        const uint8_t payload[] = {0x08};
        put_frame(into, NOTE_SENSOR_ENTRY, note_sequence, payload, sizeof payload);
        break;
    }
    case MalformedNote::record_list: {
        // One record announcing one 16-byte element, with only 8 bytes of it present.
        const uint8_t payload[12] = {0x05, 0x01, 0x00, 0x00, 1, 2, 3, 4, 5, 6, 7, 8};
        put_frame(into, NOTE_RECORD_LIST, note_sequence, payload, sizeof payload);
        break;
    }
    }
    note_sequence = static_cast<uint8_t>((note_sequence + 1) & 0x7F);
}

void Connection::send_due_notifications(Clock::time_point now) {
    if (options.sensor_entry_every_ms != 0 && next_sensor_entry <= now) {
        send_sensor_entry();
        // Counted from now, not from the missed time, so a late round sends one entry instead of a
        // burst. With a period of 100 ms, due at 1000 and reached at 1350, the next is due at
        // 1450.
        next_sensor_entry = now + std::chrono::milliseconds(options.sensor_entry_every_ms);
    }
    if (options.record_list_every_ms != 0 && next_record_list <= now) {
        send_record_list();
        next_record_list = now + std::chrono::milliseconds(options.record_list_every_ms);
    }
}

void Connection::send_sensor_entry() {
    const pelkwire_SensorEntry entry = state.sensor_entry(sensor_entries_sent++);
    uint8_t payload[kMaxMessageEncoding];
    pb_ostream_t stream = pb_ostream_from_buffer(payload, sizeof payload);
    // An entry that does not encode is skipped without using up a sequence number, though its
    // index has already advanced.
    if (!pb_encode(&stream, pelkwire_SensorEntry_fields, &entry)) return;
    put_notification(NOTE_SENSOR_ENTRY, payload, stream.bytes_written);
}

// Two records: identifier 1 with one element (the list's number and the frames sent so far,
// little-endian 32-bit, then 8 zero bytes), and identifier 2 with no elements.
void Connection::send_record_list() {
    uint8_t payload[4 + 16 + 4] = {};
    payload[0] = 1;
    payload[1] = 1;
    const uint32_t number = record_lists_sent++;
    const uint32_t frames = static_cast<uint32_t>(frames_sent);
    // Least significant byte first: number 258 (0x102) is written as 02 01 00 00.
    for (int i = 0; i < 4; ++i) {
        payload[4 + i] = static_cast<uint8_t>(number >> (8 * i));
        payload[8 + i] = static_cast<uint8_t>(frames >> (8 * i));
    }
    // Offset 20 is the 4-byte head plus the 16-byte element of the first record; the zeroed array
    // supplies the rest.
    payload[20] = 2;
    put_notification(NOTE_RECORD_LIST, payload, sizeof payload);
}

int Connection::wait_timeout_ms(Clock::time_point now) const {
    Clock::time_point until = now + std::chrono::milliseconds(kMaxWaitMs);
    if (const auto due = streamer->next_due()) until = std::min(until, *due);
    if (const auto due = bad_log.next_due()) until = std::min(until, *due);
    if (!delayed.empty()) until = std::min(until, delayed.front().due);
    if (incomplete) until = std::min(until, incomplete_since + protocol::kIncompleteFrameLimit);
    if (options.idle_timeout_s != 0)
        until = std::min(until, last_activity + std::chrono::seconds(options.idle_timeout_s));
    if (options.sensor_entry_every_ms != 0) until = std::min(until, next_sensor_entry);
    if (options.record_list_every_ms != 0) until = std::min(until, next_record_list);
    if (until <= now) return 0;
    // Rounded up, so the loop does not spin until a due time that is less than 1 ms away.
    const auto wait = std::chrono::ceil<std::chrono::milliseconds>(until - now);
    return static_cast<int>(wait.count());
}

// Sends everything built up, in --chunk pieces when asked; false when the connection is over.
// A client that does not read makes this wait (reading nothing meanwhile), for at most
// --idle-timeout without progress.
bool Connection::flush() {
    size_t done = 0;
    bool first = true;
    Clock::time_point stalled_since = Clock::now();
    while (done < output.size()) {
        size_t piece = output.size() - done;
        if (options.chunk != 0) piece = std::min(piece, options.chunk);
        if (!first && options.chunk != 0 && options.chunk_pause_ms != 0) {
            std::this_thread::sleep_for(std::chrono::milliseconds(options.chunk_pause_ms));
        }
        const ssize_t sent =
            ::send(socket.get(), output.data() + done, piece, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            if (wait_until_writable(stalled_since)) continue;
            output.clear();
            gone = true;
            return false;
        }
        if (sent < 0) {
            if (errno == EINTR) continue;
            if (!stopping.load()) {
                log_line("%s: send failed: %s", peer.c_str(), std::strerror(errno));
            }
            state.count_failed_send();
            output.clear();
            gone = true;
            return false;
        }
        first = false;
        done += static_cast<size_t>(sent);
        last_activity = stalled_since = Clock::now();
    }
    output.clear();
    return !ending;
}

// Waits until the socket takes more output; false when the server stops or the client has not
// taken a byte for --idle-timeout.
bool Connection::wait_until_writable(Clock::time_point stalled_since) {
    for (;;) {
        if (stopping.load()) return false;
        int wait_ms = kMaxWaitMs;
        if (options.idle_timeout_s != 0) {
            const auto left =
                stalled_since + std::chrono::seconds(options.idle_timeout_s) - Clock::now();
            if (left <= Clock::duration::zero()) {
                if (!options.quiet) {
                    log_line("%s: not reading for %u s: closing", peer.c_str(),
                             options.idle_timeout_s);
                }
                return false;
            }
            wait_ms = std::min<int>(
                wait_ms,
                static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(left).count()));
        }
        pollfd wait{socket.get(), POLLOUT, 0};
        const int ready = ::poll(&wait, 1, wait_ms);
        if (ready > 0) return true; // writable, or an error the next send reports
        if (ready < 0 && errno != EINTR) return true;
    }
}

} // namespace pelkqelta::hub
