// One client connection of the simulated hub, served by one thread: it reads request frames,
// answers them, streams samples and sends the periodic notifications, all from one loop that
// waits for input or for the next due time.
#pragma once

#include "hub_options.h"
#include "hub_state.h"
#include "sample_signal.h"

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

namespace pelkqelta::hub {

// A request frame is at most this long; the longest the library sends is 331 bytes.
inline constexpr size_t kMaxRequestSize = 1024;

// The socket of a connection, shared between its thread (which may end it) and the server
// (which interrupts it on shutdown), so that neither acts on a descriptor the other has closed.
class ConnectionSocket {
  public:
    explicit ConnectionSocket(int descriptor) : fd(descriptor) {}
    ~ConnectionSocket();
    ConnectionSocket(const ConnectionSocket&) = delete;
    ConnectionSocket& operator=(const ConnectionSocket&) = delete;

    int get() const { return fd; }
    // Wakes a thread blocked in a receive or send on this socket.
    void interrupt();
    // Ends the connection: a reset sends RST, otherwise FIN after the data sent so far.
    void end(bool reset);

  private:
    std::mutex lock;
    int fd;
};

class Connection {
  public:
    using Clock = std::chrono::steady_clock;

    Connection(ConnectionSocket& socket, std::string peer, const HubOptions& options,
               HubState& state, const std::atomic<bool>& stopping);
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    // Serves the connection until the client leaves, a fault ends it or the server stops.
    void run();

  private:
    struct Stream {
        uint16_t sequence = 0;
        uint32_t timestamp = 0;
        uint64_t remaining = 0; // samples left after a start when a limit is set
    };
    struct Delayed {
        Clock::time_point due;
        std::vector<uint8_t> bytes;
        int frames = 0;
    };

    bool receive();
    void parse_input();
    void handle_request(const uint8_t* frame, size_t length);
    void respond(uint8_t code, uint8_t sequence, const uint8_t* payload, size_t length);
    void acknowledge(uint8_t code, uint8_t sequence, bool accepted);
    void put_frame(std::vector<uint8_t>& into, uint8_t code, uint8_t sequence,
                   const uint8_t* payload, size_t length);
    void put_notification(uint8_t code, const uint8_t* payload, size_t length);
    void put_malformed_note(std::vector<uint8_t>& into);
    void count_frame();
    void start_streaming(bool start);
    void stream_due_packets(Clock::time_point now);
    void send_due_notifications(Clock::time_point now);
    void send_sensor_entry();
    void send_record_list();
    Clock::time_point next_stream_tick() const;
    int wait_timeout_ms(Clock::time_point now) const;
    bool flush();
    void log_garbage();

    ConnectionSocket& socket;
    std::string peer;
    const HubOptions& options;
    HubState& state;
    const std::atomic<bool>& stopping;

    std::vector<uint8_t> input;
    size_t input_length = 0;
    size_t garbage = 0;
    std::vector<uint8_t> output;
    std::deque<Delayed> delayed;
    uint64_t frames_sent = 0;
    bool ending = false;
    bool reset_at_end = false;
    bool gone = false;
    uint8_t note_sequence = 0;

    uint32_t command_line_slots = 0;
    bool streaming = false;
    Clock::time_point stream_start;
    uint64_t ticks = 0;
    std::array<Stream, kStreamSlots> streams{};

    Clock::time_point next_sensor_entry;
    Clock::time_point next_record_list;
    size_t sensor_entries_sent = 0;
    uint32_t record_lists_sent = 0;
};

} // namespace pelkqelta::hub
