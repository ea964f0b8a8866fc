// A stand-in hub for tests: a TCP server on port 3000 of its own loopback address (one per test,
// so tests run in parallel) that records every byte a client sends and answers from a script.
//
//   ScriptedHub hub;
//   hub.reply_to(CMD_GET_CONFIG, hub_frame(CMD_GET_CONFIG, {0x08, 0x05}));
//   TavroClient* client = qelta_open(hub.host());
//
// Requests are taken apart by the simulator's request parser, which also reports whether each
// check value is right; a frame with a wrong one is still recorded and answered.
// Replies queued for a code are used once each, in order; a code whose queue is empty gets the
// reply set with reply_always(), if any, and otherwise no answer at all. A reply may be split
// into chunks with pauses between them and may end the connection (closed or reset).
#pragma once

#include "request_parser.h"
#include "support/hub_frames.h"

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace pelkqelta::test {

using namespace std::chrono_literals;

enum class Then { stay_open, close, reset };

struct Reply {
    Bytes bytes;
    size_t chunk_size = 0;              // 0: one write
    std::chrono::milliseconds pause{0}; // before each chunk
    Then then = Then::stay_open;
};

// One request frame as the hub parsed it from the client's bytes.
struct Request {
    uint8_t sequence;
    uint8_t code;
    Bytes frame;         // the whole frame, header included
    bool check_value_ok; // frames with a wrong check value are still taken and answered
    Bytes payload() const { return Bytes(frame.begin() + 7, frame.end()); }
};

class ScriptedHub {
  public:
    ScriptedHub();
    ~ScriptedHub();
    ScriptedHub(const ScriptedHub&) = delete;
    ScriptedHub& operator=(const ScriptedHub&) = delete;

    // Dotted address the hub listens on, port 3000.
    const char* host() const { return address.c_str(); }

    // Script. May be changed at any time; applies to every connection.
    void on_connect(Reply reply);
    void reply_to(uint8_t code, Reply reply);
    void reply_to(uint8_t code, Bytes bytes) { reply_to(code, Reply{std::move(bytes)}); }
    void reply_always(uint8_t code, Reply reply);
    void reply_always(uint8_t code, Bytes bytes) { reply_always(code, Reply{std::move(bytes)}); }

    // Actions on the newest connection, from the test's thread.
    void send(const Bytes& bytes, size_t chunk_size = 0);
    void close_connection();
    void reset_connection();

    // Observation.
    bool wait_for_connections(size_t count, std::chrono::milliseconds limit = 5s);
    bool wait_for_requests(size_t count, std::chrono::milliseconds limit = 5s);
    // Waits until the hub has seen every connection end and closed its side.
    bool wait_for_all_closed(std::chrono::milliseconds limit = 5s);
    size_t connection_count() const;
    Bytes received(size_t connection = 0) const;
    std::vector<Request> requests(size_t connection = 0) const;
    std::vector<Request> all_requests() const;

  private:
    struct Connection {
        int fd = -1;
        Bytes received;
        // Every length the library can send, and frames with any check value.
        pelkqelta::protocol::RequestParser parser{pelkqelta::protocol::ParserRules{65535, false}};
        std::vector<Request> requests;
        bool open = true;
    };

    void serve();
    void accept_connection();
    void read_from(size_t index);
    void answer(size_t index, const Request& request);
    void perform(int fd, const Reply& reply);
    void end_connection(size_t index, Then how);
    std::optional<Reply> next_reply(uint8_t code);

    std::string address;
    int listener = -1;
    int wake_pipe[2] = {-1, -1};
    mutable std::mutex lock;
    std::condition_variable changed;
    std::vector<Connection> connections;
    std::optional<Reply> connect_reply;
    std::map<uint8_t, std::deque<Reply>> queued;
    std::map<uint8_t, Reply> standing;
    bool stopping = false;
    std::thread server;
};

// Counts the descriptors this process has open.
size_t open_descriptor_count();

} // namespace pelkqelta::test
