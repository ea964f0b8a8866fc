// Writes the captures the dissector benchmark runs tshark over, with the proxy's capture writer:
//   dissector_captures large FILE MEGABYTES   sample frames of 65,535 bytes (the largest a
//                                              frame can be), as a hub streaming fast sends them
//   dissector_captures small FILE FRAMES      one-sample frames, one per segment, as a hub
//                                              streaming slowly sends them, each answered
//                                              heartbeat between them
// Every frame's check value is right, so the dissector verifies each one in full.
#include "bench_streams.h"
#include "capture_file.h"

#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

using pelkqelta::bench::Bytes;
using pelkqelta::capture::CaptureWriter;
using pelkqelta::capture::Direction;

// An RTP packet of stream 0:0 (SSRC 1) carrying `payload_size` sample bytes.
Bytes sample_frame(uint16_t sequence, size_t payload_size) {
    Bytes rtp = {0x80,
                 0x60,
                 static_cast<uint8_t>(sequence >> 8),
                 static_cast<uint8_t>(sequence),
                 0,
                 0,
                 0,
                 static_cast<uint8_t>(sequence),
                 0,
                 0,
                 0,
                 1};
    for (size_t i = 0; i < payload_size; ++i)
        rtp.push_back(static_cast<uint8_t>(i * 7 + sequence));
    return pelkqelta::bench::hub_frame(pelkqelta::NOTE_SAMPLES, rtp);
}

} // namespace

int main(int argc, char** argv) {
    if (argc != 4) {
        std::fprintf(stderr, "usage: dissector_captures large|small FILE COUNT\n");
        return 2;
    }
    const std::string kind = argv[1];
    const long count = std::strtol(argv[3], nullptr, 10);
    CaptureWriter writer(argv[2]);
    const int c = writer.open_connection(0x7F000001, 45000, 0x7F000002, 1'000'000'000);
    uint64_t time_ns = 1'000'000'000;
    if (kind == "large") {
        const Bytes first = sample_frame(0, 65535 - 7 - 12);
        const size_t frames = static_cast<size_t>(count) * 1000000 / first.size();
        for (size_t i = 0; i < frames; ++i) {
            const Bytes frame = sample_frame(static_cast<uint16_t>(i), 65535 - 7 - 12);
            writer.write(c, Direction::from_hub, frame.data(), frame.size(), time_ns += 500000);
        }
    } else {
        const Bytes heartbeat = pelkqelta::bench::request_frame(pelkqelta::CMD_HEARTBEAT);
        const Bytes answer = pelkqelta::bench::hub_frame(pelkqelta::CMD_HEARTBEAT);
        for (long i = 0; i < count; ++i) {
            if (i % 1000 == 999) {
                writer.write(c, Direction::to_hub, heartbeat.data(), heartbeat.size(), ++time_ns);
                writer.write(c, Direction::from_hub, answer.data(), answer.size(), ++time_ns);
            }
            const Bytes frame = sample_frame(static_cast<uint16_t>(i), 8);
            writer.write(c, Direction::from_hub, frame.data(), frame.size(), time_ns += 500000);
        }
    }
    writer.close_connection(c, time_ns);
    writer.flush();
    return 0;
}
