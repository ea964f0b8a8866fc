// Writes the seed corpus of the fuzz targets: well-formed frames of every kind the hub sends,
// alone and mixed. Run it as `make_fuzz_corpus tests/fuzz/corpus` after the frame formats or
// the input layout of a target change, and commit the result.
#include "link/commands.h"
#include "link/frame_format.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

using namespace pelkqelta;
using Bytes = std::vector<uint8_t>;

namespace {

Bytes frame(uint8_t code, const Bytes& payload, uint8_t sequence = 0) {
    Bytes bytes(kHeaderSize);
    build_frame_header(bytes.data(), kResponseStart0, kResponseStart1, sequence, code,
                       payload.data(), payload.size());
    bytes.insert(bytes.end(), payload.begin(), payload.end());
    return bytes;
}

Bytes rtp(uint16_t sequence, uint32_t timestamp, uint32_t ssrc, size_t sample_bytes) {
    Bytes packet = {0x80,
                    0x60,
                    static_cast<uint8_t>(sequence >> 8),
                    static_cast<uint8_t>(sequence),
                    static_cast<uint8_t>(timestamp >> 24),
                    static_cast<uint8_t>(timestamp >> 16),
                    static_cast<uint8_t>(timestamp >> 8),
                    static_cast<uint8_t>(timestamp),
                    static_cast<uint8_t>(ssrc >> 24),
                    static_cast<uint8_t>(ssrc >> 16),
                    static_cast<uint8_t>(ssrc >> 8),
                    static_cast<uint8_t>(ssrc)};
    for (size_t i = 0; i < sample_bytes; ++i)
        packet.push_back(static_cast<uint8_t>(i * 7));
    return packet;
}

// A record list of records (identifier, element count).
Bytes record_list(const std::vector<std::pair<uint8_t, uint8_t>>& records) {
    Bytes payload;
    for (const auto& [identifier, count] : records) {
        payload.insert(payload.end(), {identifier, count, 0x00, 0x00});
        for (int i = 0; i < 16 * count; ++i)
            payload.push_back(static_cast<uint8_t>(i));
    }
    return payload;
}

Bytes device_info() {
    Bytes record(92);
    for (size_t i = 0; i < record.size(); ++i)
        record[i] = static_cast<uint8_t>(i + 1);
    return record;
}

Bytes operator+(Bytes left, const Bytes& right) {
    left.insert(left.end(), right.begin(), right.end());
    return left;
}

// The receive-path target's first byte names the waiting call by its place in kRequestCodes.
uint8_t awaiting(uint8_t code) {
    const auto at = std::find(kRequestCodes.begin(), kRequestCodes.end(), code);
    return static_cast<uint8_t>(at - kRequestCodes.begin());
}
constexpr uint8_t kNoneWaiting = kRequestCodes.size();

void write(const std::filesystem::path& file, const Bytes& bytes) {
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()),
              static_cast<std::streamsize>(bytes.size()));
    if (!out) {
        std::fprintf(stderr, "cannot write %s\n", file.c_str());
        std::exit(1);
    }
}

} // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s <corpus directory>\n", argv[0]);
        return 2;
    }
    const std::filesystem::path root = argv[1];
    const auto receive = root / "receive_path";
    const auto decoders = root / "decoders";
    std::filesystem::create_directories(receive);
    std::filesystem::create_directories(decoders);

    const Bytes ack = {kAcknowledged};
    const Bytes refusal = {0x15};
    const Bytes samples_kind0 = frame(NOTE_SAMPLES, rtp(1, 100, 1, 8 * 5));
    const Bytes samples_kind1 = frame(NOTE_SAMPLES, rtp(2, 200, 5, 4 * 9 + 1));
    const Bytes samples_kind4 = frame(NOTE_SAMPLES, rtp(65535, 0xFFFFFFFF, 20, 16 * 2));
    const Bytes samples_last = frame(NOTE_SAMPLES, rtp(7, 7, 28, 8 * 3));
    const Bytes samples_unknown = frame(NOTE_SAMPLES, rtp(3, 3, 29, 8));
    const Bytes header_only_rtp = frame(NOTE_SAMPLES, rtp(4, 4, 1, 0));
    const Bytes records = frame(NOTE_RECORD_LIST, record_list({{5, 0}, {6, 1}, {7, 2}}));

    // Receive path: control bytes (waiting call, copies, chunk seed), then the stream.
    struct Seed {
        const char* name;
        uint8_t waiting;
        uint8_t copies;
        uint8_t chunk_seed;
        Bytes stream;
    };
    const std::vector<Seed> streams = {
        {"device_info", awaiting(CMD_GET_DEVICE_INFO), 0, 1,
         frame(CMD_GET_DEVICE_INFO, device_info())},
        {"device_info_short", awaiting(CMD_GET_DEVICE_INFO), 0, 2,
         frame(CMD_GET_DEVICE_INFO, Bytes(91, 0x42))},
        {"ack_accepted", awaiting(CMD_START_STOP_STREAM), 0, 3, frame(CMD_START_STOP_STREAM, ack)},
        {"ack_refused", awaiting(CMD_SET_CONFIG), 0, 4, frame(CMD_SET_CONFIG, refusal)},
        {"ack_empty", awaiting(CMD_JUMP_TO_BOOTLOADER), 0, 5, frame(CMD_JUMP_TO_BOOTLOADER, {})},
        {"heartbeat", kNoneWaiting, 0, 6, frame(CMD_HEARTBEAT, {})},
        {"samples", kNoneWaiting, 0, 7,
         samples_kind0 + samples_kind1 + samples_kind4 + samples_last + samples_unknown +
             header_only_rtp},
        {"record_lists", kNoneWaiting, 0, 8,
         frame(NOTE_RECORD_LIST, {}) + records + frame(NOTE_RECORD_LIST, record_list({{1, 255}}))},
        {"record_list_bad", kNoneWaiting, 0, 9,
         frame(NOTE_RECORD_LIST, Bytes{1, 2, 0, 0}) + frame(CMD_HEARTBEAT, {})},
        {"stray_bytes", awaiting(CMD_GET_DEVICE_INFO), 0, 10,
         Bytes{0x00, 0x55, 0xAA, 0x55} + Bytes{0x55, 0x10, 0x01, 0xD7, 0x00, 0x06} +
             Bytes{0x12, 0x34} + frame(CMD_GET_DEVICE_INFO, device_info())},
        {"unexpected_codes", kNoneWaiting, 0, 11,
         frame(0x20, {1, 2, 3}) + frame(0x00, {}) + frame(0x14, ack) + frame(0xFF, {9})},
        {"everything_twice", awaiting(CMD_GET_DEVICE_INFO), 1, 12,
         [&] {
             Bytes all;
             for (int round = 0; round < 2; ++round) {
                 for (const uint8_t code : kRequestCodes) {
                     all = all + samples_kind1 +
                           frame(code, code == CMD_GET_DEVICE_INFO ? device_info() : ack,
                                 static_cast<uint8_t>(round));
                 }
                 all = all + records;
             }
             return all;
         }()},
        {"largest_frame", kNoneWaiting, 0, 13,
         frame(NOTE_SAMPLES, rtp(9, 9, 5, kMaxPayloadSize - 12))},
    };
    for (const Seed& seed : streams) {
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
    const std::vector<Payload> payloads = {
        {"ack", CMD_SET_CONFIG, kResponse | kAwaited, ack},
        {"ack_not_awaited", CMD_SELECT_CHANNELS, kResponse, Bytes{kAcknowledged, 0, 0}},
        {"heartbeat", CMD_HEARTBEAT, kResponse | kAwaited, {}},
        {"device_info", CMD_GET_DEVICE_INFO, kResponse | kAwaited, device_info()},
        {"device_info_long", CMD_GET_DEVICE_INFO, kResponse | kAwaited, device_info() + Bytes{0}},
        {"samples", NOTE_SAMPLES, kNotification, rtp(5, 5, 5, 4 * 3)},
        {"samples_short", NOTE_SAMPLES, kNotification, Bytes{0x80, 0x60, 0, 1, 0, 0, 0, 1, 0, 0}},
        {"record_list", NOTE_RECORD_LIST, kNotification, record_list({{5, 0}, {6, 1}})},
        {"record_list_short", NOTE_RECORD_LIST, kNotification, record_list({{6, 2}}) + Bytes{1}},
    };
    for (const Payload& seed : payloads) {
        write(decoders / seed.name, Bytes{seed.code, seed.flags} + seed.payload);
    }
    std::printf("%zu receive-path and %zu decoder seeds written to %s\n", streams.size(),
                payloads.size(), root.c_str());
    return 0;
}
