// Recordings for the replay tests, written with the capture writer: connections as lists of
// timed events, requests, settings messages and sample bytes that differ per stream and packet,
// and a sample collector for library sessions against the replaying hub.
#pragma once

#include "capture_file.h"
#include "pelkqelta.h"
#include "support/hub_frames.h"

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

namespace pelkqelta::test::replay {

using pelkqelta::capture::Direction;
using pelkqelta::test::Bytes;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

inline constexpr uint64_t kMs = 1000000; // nanoseconds
inline constexpr uint64_t kStart = 1'700'000'000'000'000'000ULL;

// A path under /tmp unique to the running test and process.
std::string temporary_path(const std::string& suffix);

// A request frame with the next sequence number of the process.
Bytes request(uint8_t code, const Bytes& payload = {});
Bytes encoded_config(uint32_t f1, const char* f6);

struct Event {
    Direction direction;
    uint64_t time_ns;
    Bytes bytes;
};
using Events = std::vector<Event>;

// One recorded connection per entry, from client port 40001 on, one after the other.
void write_connections(const std::string& path, const std::vector<Events>& connections);
inline void write_capture(const std::string& path, const Events& events) {
    write_connections(path, {events});
}

// A request and its recorded answer at `time`.
void exchange(Events& events, uint64_t time, const Bytes& asked, const Bytes& answer);

// Samples of a packet: distinct bytes for every stream and packet.
Bytes samples_for(uint32_t ssrc, int packet, size_t bytes);

struct Collected {
    Bytes bytes;
    int packets = 0;
    size_t sample_size = 8;
    static void receive(void* self, const uint8_t* samples, uint32_t count);
};

// Polls until `done()` or `limit`; false when a poll fails or time runs out.
template <class Done>
bool poll_until(TavroClient* client, Done done, std::chrono::milliseconds limit = 5s) {
    const auto deadline = Clock::now() + limit;
    while (!done() && Clock::now() < deadline) {
        if (!qelta_poll(client, 10)) return false;
    }
    return done();
}

} // namespace pelkqelta::test::replay
