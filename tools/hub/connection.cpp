#include "connection.h"

#include "hub_log.h"
#include "link/commands.h"
#include "link/crc5.h"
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
#include <unistd.h>

namespace pelkqelta::hub {
namespace {

constexpr size_t kInputCapacity = 65536;
// Output is sent once this much has been built up, even in the middle of a burst of packets.
constexpr size_t kFlushThreshold = 256 * 1024;
// At most this many packet periods are caught up in one pass, so input is still read.
constexpr uint64_t kMaxTicksPerPass = 64;
// Longest wait for input, so that a stopping server is noticed.
constexpr int kMaxWaitMs = 250;
constexpr size_t kRtpHeaderSize = 12;
constexpr uint8_t kRtpVersion2 = 0x80;
constexpr uint8_t kRtpPayloadType = 96; // first dynamic payload type
constexpr uint8_t kRefused = 0x15;

bool is_acknowledged(uint8_t code) {
    switch (code) {
    case CMD_SET_CONFIG:
    case CMD_SET_DSP_PARAMETERS:
    case CMD_SELECT_CHANNELS:
    case CMD_START_STOP_STREAM:
    case CMD_SENSOR_CONTROL:
    case CMD_SET_FILTERBLOCK_SETTINGS:
    case CMD_JUMP_TO_BOOTLOADER:
        return true;
    default:
        return false;
    }
}

void put_be(uint8_t* at, uint32_t value, int bytes) {
    for (int i = 0; i < bytes; ++i)
        at[i] = static_cast<uint8_t>(value >> (8 * (bytes - 1 - i)));
}

} // namespace

ConnectionSocket::~ConnectionSocket() {
    if (fd >= 0) ::close(fd);
}

void ConnectionSocket::interrupt() {
    const std::lock_guard guard(lock);
    if (fd >= 0) ::shutdown(fd, SHUT_RDWR);
}

void ConnectionSocket::end(bool reset) {
    const std::lock_guard guard(lock);
    if (fd < 0) return;
    if (reset) {
        const linger abort{1, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
    } else {
        // FIN after everything sent; a close with unread input would send RST instead.
        ::shutdown(fd, SHUT_WR);
        char discard[4096];
        pollfd wait{fd, POLLIN, 0};
        while (::poll(&wait, 1, 1000) > 0 && ::recv(fd, discard, sizeof discard, 0) > 0) {
        }
    }
    ::close(fd);
    fd = -1;
}

Connection::Connection(ConnectionSocket& connection_socket, std::string peer_name,
                       const HubOptions& hub_options, HubState& hub_state,
                       const std::atomic<bool>& server_stopping)
    : socket(connection_socket), peer(std::move(peer_name)), options(hub_options), state(hub_state),
      stopping(server_stopping), input(kInputCapacity) {
    output.reserve(kFlushThreshold + 65536);
    for (const StreamName& stream : options.streams) {
        command_line_slots |= 1U << stream_slot(stream.kind, stream.index);
    }
    for (Stream& stream : streams) {
        stream.sequence = options.first_sequence;
        stream.timestamp = options.first_timestamp;
    }
    const Clock::time_point now = Clock::now();
    next_sensor_entry = now + std::chrono::milliseconds(options.sensor_entry_every_ms);
    next_record_list = now + std::chrono::milliseconds(options.record_list_every_ms);
}

void Connection::run() {
    const int on = 1;
    ::setsockopt(socket.get(), IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    while (!stopping.load() && !gone) {
        const int timeout = wait_timeout_ms(Clock::now());
        pollfd wait{socket.get(), POLLIN, 0};
        const int ready = ::poll(&wait, 1, timeout);
        if (ready < 0 && errno != EINTR) {
            log_line("%s: poll failed: %s", peer.c_str(), std::strerror(errno));
            break;
        }
        if (ready > 0 && !receive()) break;
        const Clock::time_point now = Clock::now();
        while (!delayed.empty() && delayed.front().due <= now && !ending) {
            output.insert(output.end(), delayed.front().bytes.begin(), delayed.front().bytes.end());
            for (int i = 0; i < delayed.front().frames; ++i)
                count_frame();
            delayed.pop_front();
        }
        if (streaming) stream_due_packets(now);
        send_due_notifications(now);
        if (!flush()) break;
    }
    if (ending) {
        if (!options.quiet) {
            log_line("%s: %s after %llu frames", peer.c_str(), reset_at_end ? "reset" : "closed",
                     static_cast<unsigned long long>(frames_sent));
        }
        socket.end(reset_at_end);
    }
}

bool Connection::receive() {
    const ssize_t received =
        ::recv(socket.get(), input.data() + input_length, input.size() - input_length, 0);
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
    input_length += static_cast<size_t>(received);
    parse_input();
    return true;
}

// Takes every complete request frame out of the input. Bytes before a frame's start bytes, and
// frames whose length or check value is wrong, are skipped one byte at a time until the next
// start bytes, so a valid request after garbage is still found.
void Connection::parse_input() {
    const uint8_t* bytes = input.data();
    size_t at = 0;
    while (at < input_length && !ending) {
        if (bytes[at] != kRequestStart0 ||
            (at + 1 < input_length && bytes[at + 1] != kRequestStart1)) {
            ++garbage;
            ++at;
            continue;
        }
        if (input_length - at < kHeaderSize) break;
        const size_t length = (size_t{bytes[at + 4]} << 8) | bytes[at + 5];
        if (length < kHeaderSize || length > kMaxRequestSize) {
            log_garbage();
            log_line("%s: dropped a frame header with code %02X and length %zu (%s)", peer.c_str(),
                     bytes[at + 3], length,
                     length < kHeaderSize ? "shorter than its header" : "longer than any request");
            at += 2;
            continue;
        }
        if (input_length - at < length) break;
        uint8_t header[kHeaderSize];
        std::memcpy(header, bytes + at, kHeaderSize);
        header[6] = 0;
        uint8_t reg = crc5_update(kCrc5Start, header, kHeaderSize);
        reg = crc5_update(reg, bytes + at + kHeaderSize, length - kHeaderSize);
        const uint8_t expected = crc5_finalize(reg);
        if (bytes[at + 6] != expected) {
            log_garbage();
            log_line("%s: dropped frame %02X with check value %02X, expected %02X", peer.c_str(),
                     bytes[at + 3], bytes[at + 6], expected);
            at += 2;
            continue;
        }
        log_garbage();
        handle_request(bytes + at, length);
        at += length;
    }
    log_garbage();
    std::memmove(input.data(), input.data() + at, input_length - at);
    input_length -= at;
}

void Connection::log_garbage() {
    if (garbage == 0) return;
    log_line("%s: skipped %zu bytes that start no request frame", peer.c_str(), garbage);
    garbage = 0;
}

void Connection::handle_request(const uint8_t* frame, size_t length) {
    const uint8_t sequence = frame[2];
    const uint8_t code = frame[3];
    const uint8_t* payload = frame + kHeaderSize;
    const size_t payload_length = length - kHeaderSize;
    if (options.no_answer.count(code) != 0) return;

    uint8_t reply[kMaxMessageEncoding];
    size_t reply_length = 0;
    switch (code) {
    case CMD_GET_CONFIG:
    case CMD_GET_DSP_PARAMETERS:
    case CMD_GET_FILTERBLOCK_SETTINGS:
    case CMD_GET_LOSS_STATS:
    case CMD_GET_SENSOR_INFO:
    case CMD_GET_DEVICE_INFO:
        if (!state.encode_reply(code, reply, reply_length)) {
            log_line("%s: could not encode the answer to %02X", peer.c_str(), code);
            return;
        }
        respond(code, sequence, reply, reply_length);
        return;
    case CMD_HEARTBEAT:
        respond(code, sequence, nullptr, 0);
        return;
    case CMD_START_STOP_STREAM:
        if (options.refuse || payload_length < 1) {
            if (payload_length < 1) {
                log_line("%s: start/stop without its flag, refused", peer.c_str());
            }
            acknowledge(code, sequence, false);
            return;
        }
        acknowledge(code, sequence, true);
        start_streaming(payload[0] != 0);
        return;
    case CMD_JUMP_TO_BOOTLOADER:
        if (!options.refuse && !options.quiet) {
            log_line("%s: bootloader jump requested (the simulator stays up)", peer.c_str());
        }
        acknowledge(code, sequence, !options.refuse);
        return;
    default:
        break;
    }
    if (is_acknowledged(code)) {
        if (options.refuse) {
            acknowledge(code, sequence, false);
        } else if (state.apply(code, payload, payload_length)) {
            acknowledge(code, sequence, true);
        } else {
            log_line("%s: command %02X with a payload of %zu bytes that does not decode, refused",
                     peer.c_str(), code, payload_length);
            acknowledge(code, sequence, false);
        }
        return;
    }
    log_line("%s: unknown command %02X (%zu bytes), not answered", peer.c_str(), code, length);
}

void Connection::acknowledge(uint8_t code, uint8_t sequence, bool accepted) {
    const uint8_t answer = accepted ? kAcknowledged : kRefused;
    respond(code, sequence, &answer, 1);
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
    delayed.push_back(std::move(later));
}

void Connection::put_frame(std::vector<uint8_t>& into, uint8_t code, uint8_t sequence,
                           const uint8_t* payload, size_t length) {
    if (ending) return; // nothing more after the frame that ends the connection
    const size_t at = into.size();
    into.resize(at + kHeaderSize + length);
    if (length != 0) std::memcpy(into.data() + at + kHeaderSize, payload, length);
    build_frame_header(into.data() + at, kResponseStart0, kResponseStart1, sequence & 0x7F, code,
                       into.data() + at + kHeaderSize, length);
    if (&into == &output) count_frame();
}

void Connection::count_frame() {
    ++frames_sent;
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

void Connection::start_streaming(bool start) {
    if (!options.quiet) log_line("%s: streaming %s", peer.c_str(), start ? "started" : "stopped");
    streaming = start;
    if (!start) return;
    stream_start = Clock::now();
    ticks = 0;
    for (Stream& stream : streams)
        stream.remaining = options.samples_per_start;
}

// Packet period k starts at stream_start + k * packet_samples / rate seconds; computed from k so
// that the rate does not drift.
Connection::Clock::time_point Connection::next_stream_tick() const {
    const uint64_t nanoseconds = ticks * options.packet_samples * 1000000000ULL / options.rate;
    return stream_start + std::chrono::nanoseconds(nanoseconds);
}

void Connection::stream_due_packets(Clock::time_point now) {
    uint32_t sent = 0;
    for (uint64_t pass = 0; pass < kMaxTicksPerPass && next_stream_tick() <= now && !ending;
         ++pass) {
        const uint32_t slots = command_line_slots | state.selected_slots();
        for (int slot = 0; slot < kStreamSlots && !ending; ++slot) {
            if ((slots & (1U << slot)) == 0) continue;
            Stream& stream = streams[static_cast<size_t>(slot)];
            uint32_t count = options.packet_samples;
            if (options.samples_per_start != 0) {
                if (stream.remaining == 0) continue;
                count = static_cast<uint32_t>(std::min<uint64_t>(count, stream.remaining));
                stream.remaining -= count;
            }
            const int kind = slot / kStreamIndexes;
            const int index = slot % kStreamIndexes;
            const uint32_t sample_size = bytes_per_sample(kind);
            const size_t packet_length = kRtpHeaderSize + size_t{count} * sample_size;
            const size_t at = output.size();
            output.resize(at + kHeaderSize + packet_length);
            uint8_t* packet = output.data() + at + kHeaderSize;
            packet[0] = kRtpVersion2;
            packet[1] = kRtpPayloadType;
            put_be(packet + 2, stream.sequence, 2);
            put_be(packet + 4, stream.timestamp, 4);
            put_be(packet + 8, stream_ssrc(kind, index), 4);
            for (uint32_t i = 0; i < count; ++i) {
                write_sample(packet + kRtpHeaderSize + size_t{i} * sample_size, kind, index,
                             stream.timestamp + i, options.rate);
            }
            build_frame_header(output.data() + at, kResponseStart0, kResponseStart1, note_sequence,
                               NOTE_SAMPLES, packet, packet_length);
            note_sequence = static_cast<uint8_t>((note_sequence + 1) & 0x7F);
            count_frame();
            stream.sequence = static_cast<uint16_t>(stream.sequence + 1);
            stream.timestamp += count;
            ++sent;
        }
        ++ticks;
        if (output.size() >= kFlushThreshold && !flush()) break;
    }
    if (sent != 0) state.count_sent_packets(sent);
}

void Connection::send_due_notifications(Clock::time_point now) {
    if (options.sensor_entry_every_ms != 0 && next_sensor_entry <= now) {
        send_sensor_entry();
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
    for (int i = 0; i < 4; ++i) {
        payload[4 + i] = static_cast<uint8_t>(number >> (8 * i));
        payload[8 + i] = static_cast<uint8_t>(frames >> (8 * i));
    }
    payload[20] = 2;
    put_notification(NOTE_RECORD_LIST, payload, sizeof payload);
}

int Connection::wait_timeout_ms(Clock::time_point now) const {
    Clock::time_point until = now + std::chrono::milliseconds(kMaxWaitMs);
    if (streaming) until = std::min(until, next_stream_tick());
    if (!delayed.empty()) until = std::min(until, delayed.front().due);
    if (options.sensor_entry_every_ms != 0) until = std::min(until, next_sensor_entry);
    if (options.record_list_every_ms != 0) until = std::min(until, next_record_list);
    if (until <= now) return 0;
    // Rounded up, so the loop does not spin until a due time that is less than 1 ms away.
    const auto wait = std::chrono::ceil<std::chrono::milliseconds>(until - now);
    return static_cast<int>(wait.count());
}

// Sends everything built up, in --chunk pieces when asked; false when the connection is over.
bool Connection::flush() {
    const uint8_t* data = output.data();
    size_t left = output.size();
    bool first = true;
    while (left > 0) {
        size_t piece = options.chunk != 0 ? std::min(left, options.chunk) : left;
        if (!first && options.chunk != 0 && options.chunk_pause_ms != 0) {
            std::this_thread::sleep_for(std::chrono::milliseconds(options.chunk_pause_ms));
        }
        first = false;
        const ssize_t sent = ::send(socket.get(), data, piece, MSG_NOSIGNAL);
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
        piece = static_cast<size_t>(sent);
        data += piece;
        left -= piece;
    }
    output.clear();
    return !ending;
}

} // namespace pelkqelta::hub
