// One client connection of the hub, served by one thread: it reads request frames (through the
// RequestParser), has them answered (by a Responder), streams samples (from a Streamer) and sends
// the periodic notifications, all from one loop that waits for input or for the next due time.
// The faults asked for on the command line that concern the connection itself (silence, delay,
// chunked writes, closing after N frames, a bad notification before each answer) are applied
// here, whoever answers.
#pragma once

#include "bad_input_log.h"
#include "connection_socket.h"
#include "hub_options.h"
#include "hub_state.h"
#include "request_parser.h"
#include "responder.h"
#include "streamer.h"

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <vector>

namespace pelkqelta::hub {

// A request frame is at most this long; the longest the library sends is 331 bytes.
inline constexpr size_t kMaxRequestSize = 1024;
// Answers waiting to be sent (or delayed) beyond this stop the parsing of requests, and the
// connection reads nothing more until they are sent: a client that sends and never reads holds
// this much of the hub's memory, not as much as its requests ask for.
inline constexpr size_t kMaxPendingAnswers = 64 * 1024;

class Connection final : private protocol::RequestSink,
                         private ResponseOutlet,
                         private StreamOutlet {
  public:
    using Clock = std::chrono::steady_clock;

    Connection(ConnectionSocket& socket, std::string peer, const HubOptions& options,
               HubState& state, const std::atomic<bool>& stopping,
               std::unique_ptr<Responder> responder, std::unique_ptr<Streamer> streamer);
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    // Serves the connection until the client leaves, a fault ends it or the server stops.
    void run();

  private:
    struct Delayed {
        Clock::time_point due;
        std::vector<uint8_t> bytes;
        int frames = 0;
    };

    // RequestSink
    bool request(const protocol::RequestFrame& frame) override;
    void bad_input(const protocol::BadInput& what) override;
    // ResponseOutlet
    void respond(uint8_t code, uint8_t sequence, const uint8_t* payload, size_t length) override;
    void stream(bool start) override;
    void bad_request(BadKind kind, const std::string& line) override;
    void event(const std::string& line) override;
    // StreamOutlet
    uint8_t* reserve_frame(uint8_t code, size_t payload_length) override;
    void commit_frame() override;
    bool open() const override { return !ending; }
    bool flush_if_large() override;

    bool receive();
    void after_parse(bool consumed);
    void put_frame(std::vector<uint8_t>& into, uint8_t code, uint8_t sequence,
                   const uint8_t* payload, size_t length);
    void put_notification(uint8_t code, const uint8_t* payload, size_t length);
    void put_malformed_note(std::vector<uint8_t>& into);
    void count_frame();
    void send_due_notifications(Clock::time_point now);
    void send_sensor_entry();
    void send_record_list();
    int wait_timeout_ms(Clock::time_point now) const;
    bool flush();
    bool wait_until_writable(Clock::time_point stalled_since);
    bool answers_full() const;
    void resume_parsing();
    bool idle_too_long(Clock::time_point now);
    void drop_stale_incomplete_frame(Clock::time_point now);

    ConnectionSocket& socket;
    std::string peer;
    const HubOptions& options;
    HubState& state;
    const std::atomic<bool>& stopping;
    std::unique_ptr<Responder> responder;
    std::unique_ptr<Streamer> streamer;

    protocol::RequestParser parser{protocol::ParserRules{kMaxRequestSize, true}};
    BadInputLog bad_log;
    bool incomplete = false;
    Clock::time_point incomplete_since;
    std::vector<uint8_t> output;
    size_t reserved_at = 0; // where the frame being written by the streamer starts
    std::deque<Delayed> delayed;
    size_t delayed_bytes = 0;
    Clock::time_point last_activity; // the last byte received or sent
    uint64_t frames_sent = 0;
    bool ending = false;
    bool reset_at_end = false;
    bool gone = false;
    uint8_t note_sequence = 0;

    Clock::time_point next_sensor_entry;
    Clock::time_point next_record_list;
    size_t sensor_entries_sent = 0;
    uint32_t record_lists_sent = 0;
};

} // namespace pelkqelta::hub
