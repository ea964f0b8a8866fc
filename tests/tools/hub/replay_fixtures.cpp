#include "replay_fixtures.h"

#include "hub_messages.pb.h"
#include "link/frame_format.h"

#include <cstring>
#include <gtest/gtest.h>
#include <pb_encode.h>
#include <unistd.h>

namespace pelkqelta::test::replay {

// Works only while a test is running, since current_test_info returns null otherwise.
std::string temporary_path(const std::string& suffix) {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    return "/tmp/qelta-replay-" + std::to_string(::getpid()) + "-" + info->name() + suffix;
}

Bytes request(uint8_t code, const Bytes& payload) {
    static uint8_t sequence = 0;
    Bytes frame(pelkqelta::kHeaderSize);
    pelkqelta::build_request_header(frame.data(), sequence, code, payload.data(), payload.size());
    frame.insert(frame.end(), payload.begin(), payload.end());
    return frame;
}

Bytes encoded_config(uint32_t f1, const char* f6) {
    pelkwire_Config config{};
    config.f1 = f1;
    std::strcpy(config.f6, f6);
    // An encoding longer than 128 bytes makes pb_encode fail; a shorter one is trimmed to the
    // bytes written.
    Bytes out(128);
    pb_ostream_t stream = pb_ostream_from_buffer(out.data(), out.size());
    EXPECT_TRUE(pb_encode(&stream, pelkwire_Config_fields, &config));
    out.resize(stream.bytes_written);
    return out;
}

void write_connections(const std::string& path, const std::vector<Events>& connections) {
    pelkqelta::capture::CaptureWriter writer(path);
    uint16_t port = 40001;
    for (const Events& events : connections) {
        const uint64_t opened = events.empty() ? kStart : events.front().time_ns;
        const int id = writer.open_connection(0x7F960101, port++, 0x7F960102, opened);
        for (const Event& e : events)
            writer.write(id, e.direction, e.bytes.data(), e.bytes.size(), e.time_ns);
        // An empty list opens and closes at kStart; otherwise the close comes one kMs after the
        // last event.
        writer.close_connection(id, events.empty() ? kStart : events.back().time_ns + kMs);
    }
    writer.flush();
}

void exchange(Events& events, uint64_t time, const Bytes& asked, const Bytes& answer) {
    events.push_back({Direction::to_hub, time, asked});
    events.push_back({Direction::from_hub, time + kMs / 2, answer});
}

// Values wrap at 256, and each packet starts 7 higher than the one before: SSRC 1, packet 2 begins
// at 31 + 14 = 45.
Bytes samples_for(uint32_t ssrc, int packet, size_t bytes) {
    Bytes out(bytes);
    for (size_t i = 0; i < bytes; ++i)
        out[i] = static_cast<uint8_t>(ssrc * 31 + static_cast<uint32_t>(packet) * 7 + i);
    return out;
}

void Collected::receive(void* self, const uint8_t* samples, uint32_t count) {
    auto& c = *static_cast<Collected*>(self);
    // `count` is in samples, so sample_size must be set before the first call.
    c.bytes.insert(c.bytes.end(), samples, samples + count * c.sample_size);
    ++c.packets;
}

} // namespace pelkqelta::test::replay
