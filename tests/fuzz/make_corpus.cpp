// Writes the seed corpus of the fuzz targets: well-formed frames of every kind the hub sends,
// alone and mixed. Run it as `make_fuzz_corpus tests/fuzz/corpus` after the frame formats or
// the input layout of a target change, and commit the result.
#include "capture_file.h"
#include "ipv4_tcp_packet.h"
#include "link/commands.h"
#include "link/frame_format.h"
#include "messages/wire_types.h"
#include "support/hub_frames.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <pb_encode.h>
#include <string>
#include <vector>

using namespace pelkqelta;
using pelkqelta::test::Bytes;

namespace {

// The sequence number defaults to 0; the streaming session and the "everything_twice" seed pass
// their own so that several exchanges can be told apart.
Bytes frame(uint8_t code, const Bytes& payload, uint8_t sequence = 0) {
    return pelkqelta::test::hub_frame(code, payload, sequence);
}

// An RTP packet with `sample_bytes` bytes of a recognisable pattern after its header.
Bytes rtp(uint16_t sequence, uint32_t timestamp, uint32_t ssrc, size_t sample_bytes) {
    Bytes samples(sample_bytes);
    // The pattern wraps at a byte: index 36 gives 252 and index 37 gives 259, stored as 3. As 7 is
    // odd, it repeats only after 256 bytes.
    for (size_t i = 0; i < sample_bytes; ++i)
        samples[i] = static_cast<uint8_t>(i * 7);
    return pelkqelta::test::rtp_packet(sequence, timestamp, ssrc, samples);
}

// A record list of records (identifier, element count).
Bytes record_list(const std::vector<std::pair<uint8_t, uint8_t>>& records) {
    Bytes payload;
    for (const auto& [identifier, count] : records) {
        // A record is a four-byte header followed by 16 bytes per element. {6, 1} becomes 06 01 00
        // 00 and then the bytes 0 to 15, 20 bytes in all; a count of 0 leaves the bare header.
        payload.insert(payload.end(), {identifier, count, 0x00, 0x00});
        for (int i = 0; i < 16 * count; ++i)
            payload.push_back(static_cast<uint8_t>(i));
    }
    return payload;
}

// The payload of a well-formed response carrying `Message`: the message encoded, or for the
// device information the raw record. A message without a seed here does not compile.
template <class Message>
Bytes seed() {
    // The condition depends on Message, so it is checked only when this primary template is
    // instantiated, that is, for a type that has no specialization below.
    static_assert(sizeof(Message) == 0, "a response message has no seed");
    return {};
}

template <>
Bytes seed<DeviceInfo>() {
    // This record is not protobuf-encoded, so its length is fixed here by hand. The bytes run from
    // 1 to 92, all different and none zero, so a shifted or swapped read is visible. The seeds of
    // 91 and 93 bytes sit on either side of this length.
    Bytes record(92);
    for (size_t i = 0; i < record.size(); ++i)
        record[i] = static_cast<uint8_t>(i + 1);
    return record;
}

// Encodes through the field table that Wire names for the type. The message must fit the 4096-byte
// buffer: pb_encode returns false when the stream is full, and the program then ends with status 1
// instead of writing a truncated seed.
template <class Message>
Bytes encoded(const Message& message) {
    uint8_t buffer[4096];
    pb_ostream_t stream = pb_ostream_from_buffer(buffer, sizeof buffer);
    if (!pb_encode(&stream, Wire<Message>::fields, &message)) {
        std::fprintf(stderr, "cannot encode a seed message\n");
        std::exit(1);
    }
    // Only the first bytes_written bytes of the buffer are initialised, so the copy must stop
    // there.
    return Bytes(buffer, buffer + stream.bytes_written);
}

// Messages with most members set, so every field of the schema appears in some seed.
template <>
Bytes seed<Config>() {
    Config message{};
    message.f1 = 7;
    message.f2 = true;
    message.f3 = 1.5F;
    message.f4 = -2.25F;
    message.f5 = 1e6F;
    // Copies nine bytes with the terminator, so a longer text must be checked against the size of
    // f6.
    std::strcpy(message.f6, "hub seed");
    return encoded(message);
}

template <>
Bytes seed<DspParameters>() {
    DspParameters message{};
    // For a repeated field held in an array, nanopb encodes as many entries as the count says, so
    // the count and the loop bound must change together.
    message.entries_count = 4;
    for (uint8_t i = 0; i < 4; ++i)
        message.entries[i] = {i, 0.5F * i, -1.0F, 1000U * i};
    return encoded(message);
}

template <>
Bytes seed<FilterblockSettings>() {
    FilterblockSettings message{};
    message.entries_count = 12;
    for (uint8_t i = 0; i < 12; ++i) {
        // The values differ between entries: the last one, i = 11, is {11, 12, 1, 2, 3, 1100, 5}.
        message.entries[i] = {i, static_cast<uint8_t>(i + 1), 1.0F, 2.0F, 3.0F, i * 100U, 5U};
    }
    return encoded(message);
}

template <>
Bytes seed<LossStats>() {
    LossStats stats{};
    stats.f1 = 1;
    stats.f2 = 200;
    // Above 2147483647, the largest signed 32-bit value, so the seed covers a number that signed
    // handling would turn negative.
    stats.f3 = 4000000000U;
    return encoded(stats);
}

// Builds one entry with its nested messages filled. `choice` selects the union member of f5 and
// has to be 4 or 5: another value would be stored in which_choice with no member filled to match.
SensorEntry sensor_entry(uint32_t id, uint16_t choice) {
    SensorEntry entry{};
    entry.f1 = id;
    entry.f2 = 2;
    // nanopb leaves out an optional submessage whose has_ flag is false, whatever its members
    // hold, so each one filled here needs its flag set too.
    entry.has_f3 = true;
    entry.f3 = {3, 33, 333};
    entry.has_f4 = true;
    // which_choice holds the field number of the active union member and must match the member
    // written next, here f1. The encoder trusts it when it picks how to read the union.
    entry.f4.which_choice = 1;
    SensorEntryF4F1& detail = entry.f4.choice.f1;
    std::strcpy(detail.f1, "sensor");
    // Twenty characters and a terminator, so 21 bytes are written to f2.
    std::strcpy(detail.f2, "twenty characters...");
    detail.has_f3 = true;
    detail.f3 = {1, 2, 3};
    detail.has_f4 = true;
    detail.f4 = {4, 5, 6};
    detail.f5[0] = 7;
    detail.f6 = 8;
    detail.f7 = 9;
    detail.has_f8 = true;
    detail.f8 = {{1, 2, 3}, {4, 5, 6}};
    detail.has_f9 = true;
    detail.f9 = {{7, 8, 9}, {10, 11, 12}};
    detail.f10 = true;
    entry.has_f5 = true;
    entry.f5.f1 = 1;
    entry.f5.which_choice = choice;
    if (choice == 4) entry.f5.choice.f4 = {{1, 2}};
    if (choice == 5) entry.f5.choice.f5 = {1, 2, 3, 4, 5};
    return entry;
}

template <>
Bytes seed<SensorInfo>() {
    SensorInfo message{};
    message.entries_count = 4;
    for (uint16_t i = 0; i < 4; ++i)
        message.entries[i] = sensor_entry(i, i % 2 == 0 ? 4 : 5);
    return encoded(message);
}

// Takes the left side by value, so neither operand changes and a chain such as a + b + c lays the
// frames out in the order written.
Bytes operator+(Bytes left, const Bytes& right) {
    left.insert(left.end(), right.begin(), right.end());
    return left;
}

// The receive-path target's first byte names the waiting call by its place in kRequestCodes.
uint8_t awaiting(uint8_t code) {
    // A code that is not in kRequestCodes is not reported: find returns the end, and the result
    // equals kNoneWaiting.
    const auto at = std::find(kRequestCodes.begin(), kRequestCodes.end(), code);
    return static_cast<uint8_t>(at - kRequestCodes.begin());
}
// One past the last index. The receive-path target reduces its first byte modulo size + 1, so this
// value stays as it is and selects no waiting call.
constexpr uint8_t kNoneWaiting = kRequestCodes.size();

// Replaces a file of the same name, so running the program again refreshes the seeds in place.
void write(const std::filesystem::path& file, const Bytes& bytes) {
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()),
              static_cast<std::streamsize>(bytes.size()));
    // A failed open ends here as well, because the stream keeps its failed state through the
    // write.
    if (!out) {
        std::fprintf(stderr, "cannot write %s\n", file.c_str());
        std::exit(1);
    }
}

// Capture seeds: what the recording proxy writes, and classic pcap files of other link layers.
namespace capture = pelkqelta::capture;
using capture::Direction;

constexpr uint32_t kClient = 0x7F000001; // 127.0.0.1
constexpr uint32_t kHub = 0x7F000002;
constexpr uint64_t kSecond = 1000000000;
constexpr uint64_t kEpoch = 1767225600 * kSecond; // capture times from 2026-01-01

// The bytes of a pcapng file written by `record` through the capture writer.
Bytes recorded(const std::filesystem::path& scratch,
               const std::function<void(capture::CaptureWriter&)>& record) {
    {
        // The writer works on a path, so the bytes take a detour through a scratch file. The inner
        // block destroys the writer before the file is read back.
        capture::CaptureWriter writer(scratch.string());
        record(writer);
        writer.flush();
    }
    std::ifstream in(scratch, std::ios::binary);
    const Bytes bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    // Leaves no scratch file in the corpus directory, and the next call can use the same path
    // again.
    std::filesystem::remove(scratch);
    return bytes;
}

void send(capture::CaptureWriter& writer, int connection, Direction direction, const Bytes& bytes,
          uint64_t time_ns) {
    writer.write(connection, direction, bytes.data(), bytes.size(), time_ns);
}

// A client that gets the configuration, starts a stream, receives three sample packets (the
// second split across two segments) and stops it.
void streaming_session(capture::CaptureWriter& writer, uint16_t port, uint64_t at) {
    // The returned number identifies the connection in each later write and in the close. Times
    // are nanosecond offsets from `at`, rising through the session, which ends after 9 ms.
    const int c = writer.open_connection(kClient, port, kHub, at);
    send(writer, c, Direction::to_hub, pelkqelta::test::request_frame(CMD_GET_CONFIG), at + 1000);
    send(writer, c, Direction::from_hub, frame(CMD_GET_CONFIG, seed<Config>()), at + 2000);
    send(writer, c, Direction::to_hub,
         pelkqelta::test::request_frame(CMD_START_STOP_STREAM, {1}, 1), at + 3000);
    send(writer, c, Direction::from_hub, frame(CMD_START_STOP_STREAM, {kAcknowledged}, 1),
         at + 4000);
    // Built ahead of the sends because it is cut in two: the first 9 bytes go out at 6 ms and the
    // rest 100 ns later, so a reader must join them to get the frame.
    const Bytes second = frame(NOTE_SAMPLES, rtp(2, 40, 1, 8 * 5));
    send(writer, c, Direction::from_hub, frame(NOTE_SAMPLES, rtp(1, 0, 1, 8 * 5)), at + 5000000);
    send(writer, c, Direction::from_hub, Bytes(second.begin(), second.begin() + 9), at + 6000000);
    send(writer, c, Direction::from_hub, Bytes(second.begin() + 9, second.end()), at + 6000100);
    send(writer, c, Direction::from_hub, frame(NOTE_SAMPLES, rtp(3, 80, 5, 4 * 9)), at + 7000000);
    send(writer, c, Direction::to_hub,
         pelkqelta::test::request_frame(CMD_START_STOP_STREAM, {0}, 2), at + 8000000);
    send(writer, c, Direction::from_hub, frame(CMD_START_STOP_STREAM, {kAcknowledged}, 2),
         at + 8001000);
    writer.close_connection(c, at + 9000000);
}

// Keeps only the low 16 bits: 0x12345678 appends 56 78.
void append_be16(Bytes& out, uint32_t value) {
    out.push_back(static_cast<uint8_t>(value >> 8));
    out.push_back(static_cast<uint8_t>(value));
}

// High half first, so 0xA1B2C3D4 appends A1 B2 C3 D4.
void append_be32(Bytes& out, uint32_t value) {
    append_be16(out, value >> 16);
    append_be16(out, value & 0xFFFF);
}

// A big-endian classic pcap file of microsecond resolution whose packets carry `link_header`
// before each IPv4 packet.
struct ClassicPcap {
    uint32_t link_type;
    Bytes link_header;
    // Holds the file header after construction and grows by one whole record per packet call, so
    // it is a complete capture at any point between calls.
    Bytes file;

    ClassicPcap(uint32_t type, Bytes header) : link_type(type), link_header(std::move(header)) {
        // The magic number tells a reader both the byte order and the microsecond resolution, so
        // it has to go through the same big-endian helper as the other fields.
        append_be32(file, 0xA1B2C3D4);
        // Format version 2.4, the major number first.
        append_be16(file, 2);
        append_be16(file, 4);
        append_be32(file, 0); // time zone
        append_be32(file, 0); // accuracy
        // The snapshot length, 262144 bytes, far above any packet written here.
        append_be32(file, 0x40000);
        append_be32(file, link_type);
    }
    void packet(const capture::TcpHeaderFields& fields, const Bytes& payload, uint32_t second) {
        Bytes ip;
        capture::build_ipv4_tcp_packet(ip, fields, 1, payload.data(), payload.size());
        // The record length counts the link header too. It is written twice, as captured and as
        // original length, and the two are equal because no packet is cut short.
        const auto length = static_cast<uint32_t>(link_header.size() + ip.size());
        append_be32(file, second);
        // The microsecond part of the time; packets of the same second are told apart only by
        // their order in the file.
        append_be32(file, 0);
        append_be32(file, length);
        append_be32(file, length);
        file.insert(file.end(), link_header.begin(), link_header.end());
        file.insert(file.end(), ip.begin(), ip.end());
    }
};

// One exchange after a handshake, the response's two segments out of order and the first one
// retransmitted.
Bytes reordered_pcap(uint32_t link_type, const Bytes& link_header) {
    ClassicPcap pcap(link_type, link_header);
    // The fields run source, destination, their ports, sequence, acknowledgement and flags. The
    // response mirrors them, and its acknowledgement stays 0 until the request's length is known.
    capture::TcpHeaderFields request{kClient,
                                     kHub,
                                     40000,
                                     capture::kHubPort,
                                     1000,
                                     5000,
                                     capture::tcp_flag::ack | capture::tcp_flag::psh};
    capture::TcpHeaderFields response{kHub,
                                      kClient,
                                      capture::kHubPort,
                                      40000,
                                      5000,
                                      0,
                                      capture::tcp_flag::ack | capture::tcp_flag::psh};
    const Bytes asked = pelkqelta::test::request_frame(CMD_GET_DEVICE_INFO);
    const Bytes answer = frame(CMD_GET_DEVICE_INFO, seed<DeviceInfo>());
    // The cut at 40 falls inside the frame, whose payload alone is 92 bytes, so neither segment is
    // a whole response.
    const Bytes head(answer.begin(), answer.begin() + 40), rest(answer.begin() + 40, answer.end());
    capture::TcpHeaderFields syn = request, syn_ack = response;
    // A SYN takes up one sequence number, so 999 here and 4999 for the hub make the data start at
    // 1000 and 5000.
    syn.sequence = 999;
    syn.acknowledgement = 0;
    syn.flags = capture::tcp_flag::syn;
    syn_ack.sequence = 4999;
    syn_ack.acknowledgement = 1000;
    syn_ack.flags = capture::tcp_flag::syn | capture::tcp_flag::ack;
    pcap.packet(syn, {}, 1);
    pcap.packet(syn_ack, {}, 1);
    pcap.packet(request, asked, 1);
    // Acknowledges the whole request. It must be set before `later` is copied, so that both
    // response segments carry it.
    response.acknowledgement = 1000 + static_cast<uint32_t>(asked.size());
    capture::TcpHeaderFields later = response;
    // 5000 + 40 = 5040, the position right after the head.
    later.sequence += static_cast<uint32_t>(head.size());
    // The tail is written before the head, and the head again a second later, so a reader has to
    // order by sequence number and drop the repeat.
    pcap.packet(later, rest, 2);
    pcap.packet(response, head, 2);
    pcap.packet(response, head, 3);
    return pcap.file;
}

} // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s <corpus directory>\n", argv[0]);
        // Status 2 marks wrong usage; a seed that cannot be encoded or written ends with 1.
        return 2;
    }
    const std::filesystem::path root = argv[1];
    const auto receive = root / "receive_path";
    const auto decoders = root / "decoders";
    // Creates missing parents and accepts a directory that exists. Nothing is cleared, so a seed
    // renamed or dropped here leaves its old file behind.
    std::filesystem::create_directories(receive);
    std::filesystem::create_directories(decoders);
    const auto capture_reader = root / "capture_reader";
    const auto recording = root / "recording";
    std::filesystem::create_directories(capture_reader);
    std::filesystem::create_directories(recording);

    const Bytes ack = {kAcknowledged};
    const Bytes refusal = {0x15};
    // The SSRCs 1, 5, 20 and 28 equal 1 + 4 * kind + index for the streams in the receive-path
    // target: kind 4, index 3 gives 20. The sample sizes of 8, 4, 16 and 8 bytes match that table,
    // and 29 lies one past its last stream.
    const Bytes samples_kind0 = frame(NOTE_SAMPLES, rtp(1, 100, 1, 8 * 5));
    // 37 bytes: nine samples of 4 bytes and one byte left over.
    const Bytes samples_kind1 = frame(NOTE_SAMPLES, rtp(2, 200, 5, 4 * 9 + 1));
    // The largest sequence number and timestamp that RTP's 16-bit and 32-bit fields hold.
    const Bytes samples_kind4 = frame(NOTE_SAMPLES, rtp(65535, 0xFFFFFFFF, 20, 16 * 2));
    const Bytes samples_last = frame(NOTE_SAMPLES, rtp(7, 7, 28, 8 * 3));
    const Bytes samples_unknown = frame(NOTE_SAMPLES, rtp(3, 3, 29, 8));
    const Bytes header_only_rtp = frame(NOTE_SAMPLES, rtp(4, 4, 1, 0));
    const Bytes records = frame(NOTE_RECORD_LIST, record_list({{5, 0}, {6, 1}, {7, 2}}));
    // A well-formed response payload for each request code.
    const auto reply = [&](uint8_t code) -> Bytes {
#define PELK_REPLY_Ack(answer) ack
#define PELK_REPLY_Empty(answer)                                                                   \
    Bytes {}
#define PELK_REPLY_Message(answer) seed<answer>()
#define PELK_REPLY_Record(answer) seed<answer>()
// Each row of the request table becomes one if, with the row's reply kind pasted into the macro
// name. A Message row turns into a return of seed<answer>(), so a new reply kind without a macro
// here, or a new message without a seed, stops the build.
#define PELK_REPLY_ROW(name, row_code, text, reply, request, answer, ...)                          \
    if (code == row_code) return PELK_REPLY_##reply(answer);
        PELKQELTA_REQUESTS(PELK_REPLY_ROW)
#undef PELK_REPLY_ROW
#undef PELK_REPLY_Ack
#undef PELK_REPLY_Empty
#undef PELK_REPLY_Message
#undef PELK_REPLY_Record
        return ack;
    };

    // Receive path: control bytes (waiting call, copies, chunk seed), then the stream.
    struct Seed {
        const char* name;
        uint8_t waiting;
        // The target uses 1 + copies % 4, so 0 means one pending request of each code and 1 means
        // two.
        uint8_t copies;
        // Different in each row, so the streams are cut into chunks by different size sequences.
        uint8_t chunk_seed;
        Bytes stream;
    };
    // The names become file names and must be unique, or a later row overwrites an earlier one.
    // Broken payloads are followed by a good frame to show recovery: in "config_undecodable" a
    // field announces 5 bytes and has 1, and in "record_list_bad" a record announces 2 elements
    // and has none.
    const std::vector<Seed> streams = {
        {"device_info", awaiting(CMD_GET_DEVICE_INFO), 0, 1,
         frame(CMD_GET_DEVICE_INFO, seed<DeviceInfo>())},
        {"device_info_short", awaiting(CMD_GET_DEVICE_INFO), 0, 2,
         frame(CMD_GET_DEVICE_INFO, Bytes(91, 0x42))},
        {"ack_accepted", awaiting(CMD_START_STOP_STREAM), 0, 3, frame(CMD_START_STOP_STREAM, ack)},
        {"ack_refused", awaiting(CMD_SET_CONFIG), 0, 4, frame(CMD_SET_CONFIG, refusal)},
        {"ack_empty", awaiting(CMD_JUMP_TO_BOOTLOADER), 0, 5, frame(CMD_JUMP_TO_BOOTLOADER, {})},
        {"heartbeat", kNoneWaiting, 0, 6, frame(CMD_HEARTBEAT, {})},
        {"config", awaiting(CMD_GET_CONFIG), 0, 14, frame(CMD_GET_CONFIG, seed<Config>())},
        {"dsp_parameters", awaiting(CMD_GET_DSP_PARAMETERS), 0, 15,
         frame(CMD_GET_DSP_PARAMETERS, seed<DspParameters>())},
        {"filterblock_settings", awaiting(CMD_GET_FILTERBLOCK_SETTINGS), 0, 16,
         frame(CMD_GET_FILTERBLOCK_SETTINGS, seed<FilterblockSettings>())},
        {"loss_stats", awaiting(CMD_GET_LOSS_STATS), 0, 17,
         frame(CMD_GET_LOSS_STATS, seed<LossStats>())},
        {"sensor_info", awaiting(CMD_GET_SENSOR_INFO), 0, 18,
         frame(CMD_GET_SENSOR_INFO, seed<SensorInfo>()) +
             frame(NOTE_SENSOR_ENTRY, encoded(sensor_entry(9, 5)))},
        {"config_undecodable", awaiting(CMD_GET_CONFIG), 0, 19,
         frame(CMD_GET_CONFIG, Bytes{0x0A, 0x05, 0x01}) + frame(CMD_GET_CONFIG, seed<Config>())},
        {"samples", kNoneWaiting, 0, 7,
         samples_kind0 + samples_kind1 + samples_kind4 + samples_last + samples_unknown +
             header_only_rtp},
        {"record_lists", kNoneWaiting, 0, 8,
         frame(NOTE_RECORD_LIST, {}) + records + frame(NOTE_RECORD_LIST, record_list({{1, 255}}))},
        {"record_list_bad", kNoneWaiting, 0, 9,
         frame(NOTE_RECORD_LIST, Bytes{1, 2, 0, 0}) + frame(CMD_HEARTBEAT, {})},
        {"stray_bytes", awaiting(CMD_GET_DEVICE_INFO), 0, 10,
         Bytes{0x00, 0x55, 0xAA, 0x55} + Bytes{0x55, 0x10, 0x01, 0xD7, 0x00, 0x06} +
             Bytes{0x12, 0x34} + frame(CMD_GET_DEVICE_INFO, seed<DeviceInfo>())},
        {"unexpected_codes", kNoneWaiting, 0, 11,
         frame(0x20, {1, 2, 3}) + frame(0x00, {}) + frame(0x14, ack) + frame(0xFF, {9})},
        {"everything_twice", awaiting(CMD_GET_DEVICE_INFO), 1, 12,
         [&] {
             // Two rounds go with the copies value of 1, which leaves two requests of each code
             // pending, one for each reply. The round number serves as the sequence, and a sample
             // packet stands before every reply so that notifications and responses interleave.
             Bytes all;
             for (int round = 0; round < 2; ++round) {
                 for (const uint8_t code : kRequestCodes) {
                     all = all + samples_kind1 +
                           frame(code, reply(code), static_cast<uint8_t>(round));
                 }
                 all = all + records;
             }
             return all;
         }()},
        {"largest_frame", kNoneWaiting, 0, 13,
         frame(NOTE_SAMPLES, rtp(9, 9, 5, kMaxPayloadSize - 12))},
    };
    for (const Seed& seed : streams) {
        // Three control bytes in the order the target reads them, then the stream.
        write(receive / seed.name, Bytes{seed.waiting, seed.copies, seed.chunk_seed} + seed.stream);
    }

    // Decoders: code, table and waiting flags (bit 0: notification table, bit 1: awaited), payload.
    constexpr uint8_t kResponse = 0, kNotification = 1, kAwaited = 2;
    struct Payload {
        const char* name;
        uint8_t code;
        uint8_t flags;
        Bytes payload;
    };
    // Several rows miss a boundary on purpose. "samples_wide" has 47 sample bytes, one short of
    // three 16-byte samples; "samples_short" has 10 bytes, less than RTP's 12-byte fixed header;
    // "record_list_short" ends with one byte where a four-byte record header would start.
    const std::vector<Payload> payloads = {
        {"ack", CMD_SET_CONFIG, kResponse | kAwaited, ack},
        {"ack_not_awaited", CMD_SELECT_CHANNELS, kResponse, Bytes{kAcknowledged, 0, 0}},
        {"heartbeat", CMD_HEARTBEAT, kResponse | kAwaited, {}},
        {"device_info", CMD_GET_DEVICE_INFO, kResponse | kAwaited, seed<DeviceInfo>()},
        {"device_info_long", CMD_GET_DEVICE_INFO, kResponse | kAwaited,
         seed<DeviceInfo>() + Bytes{0}},
        {"samples", NOTE_SAMPLES, kNotification, rtp(5, 5, 5, 4 * 3)},
        {"samples_odd_length", NOTE_SAMPLES, kNotification, rtp(6, 6, 5, 4 * 3 + 1)},
        {"samples_wide", NOTE_SAMPLES, kNotification, rtp(7, 7, 20, 16 * 2 + 15)},
        {"samples_short", NOTE_SAMPLES, kNotification, Bytes{0x80, 0x60, 0, 1, 0, 0, 0, 1, 0, 0}},
        {"config", CMD_GET_CONFIG, kResponse | kAwaited, seed<Config>()},
        {"config_not_awaited", CMD_GET_CONFIG, kResponse, seed<Config>()},
        {"dsp_parameters", CMD_GET_DSP_PARAMETERS, kResponse | kAwaited, seed<DspParameters>()},
        {"filterblock_settings", CMD_GET_FILTERBLOCK_SETTINGS, kResponse | kAwaited,
         seed<FilterblockSettings>()},
        {"loss_stats", CMD_GET_LOSS_STATS, kResponse | kAwaited, seed<LossStats>()},
        {"sensor_info", CMD_GET_SENSOR_INFO, kResponse | kAwaited, seed<SensorInfo>()},
        {"sensor_entry", NOTE_SENSOR_ENTRY, kNotification, encoded(sensor_entry(1, 4))},
        {"record_list", NOTE_RECORD_LIST, kNotification, record_list({{5, 0}, {6, 1}})},
        {"record_list_short", NOTE_RECORD_LIST, kNotification, record_list({{6, 2}}) + Bytes{1}},
    };
    for (const Payload& seed : payloads) {
        write(decoders / seed.name, Bytes{seed.code, seed.flags} + seed.payload);
    }

    // Capture reader and recording loader: the same capture files.
    const auto scratch = root / ".capture-seed.tmp";
    // Two 6-byte addresses and the EtherType 0x0800 for IPv4, 14 bytes.
    const Bytes ethernet = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 0x08, 0x00};
    // The same addresses, then the VLAN tag 0x8100 with identifier 5, which moves the IPv4
    // EtherType four bytes further back.
    const Bytes vlan = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 0x81, 0x00, 0x00, 0x05, 0x08, 0x00};
    Bytes cooked(16, 0);
    // The 16-byte cooked header ends with the protocol; with byte 15 left at 0 this reads 0x0800,
    // IPv4.
    cooked[14] = 0x08;
    Bytes cooked2(20, 0);
    // The second cooked version starts with the protocol instead, so the same 0x0800 goes into
    // bytes 0 and 1.
    cooked2[0] = 0x08;
    // A braced list is evaluated from left to right, so the two recordings can share the scratch
    // path one after the other.
    const std::vector<std::pair<const char*, Bytes>> captures = {
        {"proxy_session",
         recorded(scratch, [](capture::CaptureWriter& w) { streaming_session(w, 40000, kEpoch); })},
        {"proxy_two_connections", recorded(scratch,
                                           [](capture::CaptureWriter& w) {
                                               streaming_session(w, 40001, kEpoch);
                                               // Starts a second later on another port, long after
                                               // the first session has closed, so the connections
                                               // do not overlap.
                                               streaming_session(w, 40002, kEpoch + kSecond);
                                           })},
        {"pcap_ethernet_reordered", reordered_pcap(1, ethernet)},
        {"pcap_vlan", reordered_pcap(1, vlan)},
        {"pcap_linux_cooked", reordered_pcap(113, cooked)},
        {"pcap_linux_cooked2", reordered_pcap(276, cooked2)},
    };
    for (const auto& [name, bytes] : captures) {
        write(capture_reader / name, bytes);
        write(recording / name, bytes);
    }
    // Each capture is counted once, although it was written to two directories.
    std::printf("%zu receive-path, %zu decoder and %zu capture seeds written to %s\n",
                streams.size(), payloads.size(), captures.size(), root.c_str());
    return 0;
}
