// One application connection and its hub connection: bytes forwarded both ways from one buffer
// per direction (received into it, sent from it, recorded from it), tallied for the summary.
// A side that closes its half is passed on as a half-close, so the other side can still send
// (as a hub that stops answering but reads what is left); the relay ends when both halves are
// closed, or at once when a side resets or fails. Half-closes and resets go into the capture
// when they happen, from the side that made them.
#pragma once

#include "capture_file.h"
#include "capture_queue.h"
#include "frame_tally.h"

#include <array>
#include <cstdint>
#include <string>

namespace pelkqelta::proxy {

class Relay {
  public:
    // Takes ownership of both non-blocking descriptors; the hub's connect may be in progress.
    Relay(int client_fd, int hub_fd, uint32_t client_address, uint16_t client_port,
          uint32_t hub_address, bool connecting, CaptureQueue& capture);
    ~Relay();
    Relay(const Relay&) = delete;
    Relay& operator=(const Relay&) = delete;

    int client_fd() const { return client; }
    int hub_fd() const { return hub; }
    // The poll events each descriptor waits for now.
    short client_events() const;
    short hub_events() const;

    // Handles what poll reported; returns false once the relay has ended.
    bool on_client(short revents);
    bool on_hub(short revents);
    // Ends the relay: closes both sides and the capture's connection.
    void finish();

    bool ended() const { return done; }
    // The relay ended because the hub refused the connection or could not be reached.
    bool hub_unreachable() const { return unreachable; }
    // "CLIENT -> HUB", as lines about this connection name it.
    std::string name() const;
    // "CLIENT -> HUB | to hub: ... | from hub: ... | streams ..." for --summary.
    std::string summary() const;
    // Why the relay ended, when it was no ordinary close, after its name; empty otherwise.
    const std::string& failure() const { return why; }

  private:
    struct Pipe {
        explicit Pipe(bool requests) : tally(requests) {}
        std::array<uint8_t, 262144> buffer;
        size_t sent = 0;   // bytes of buffer already passed on
        size_t filled = 0; // bytes of buffer received
        FrameTally tally;
        bool ended = false; // the sending side closed its half: no more to read
        bool shut = false;  // that close passed on to the receiving side
        bool waiting() const { return sent < filled; }
    };

    bool finish_connect();
    // Reads from `from` into the pipe and passes it on to `to`; false when `from` ended.
    bool forward(int from, int to, Pipe& pipe, capture::Direction direction);
    bool push(int to, Pipe& pipe); // sends what waits; false when `to` failed
    // For a pipe whose sending side already closed its half: its socket reported a hang-up.
    bool on_dead_socket(short revents);
    // True when `fd` (the side sending in `from`, whose bytes wait in `waiting`) reported a
    // reset, or a hang-up that nothing will read after: the relay has ended.
    bool on_gone_while_waiting(short revents, int fd, const Pipe& waiting, capture::Direction from);
    // The side sending in `from` reset the connection or failed: it is recorded as its reset
    // and passed on as a reset to the other side.
    void end_by_reset(capture::Direction from, const std::string& reason);
    void end(const std::string& reason, bool reset_client, bool reset_hub);

    int client, hub;
    uint32_t client_address, hub_address;
    uint16_t client_port;
    bool connecting;
    bool done = false;
    bool unreachable = false;
    CaptureQueue& capture;
    bool recorded = false;
    bool reset_client_side = false, reset_hub_side = false;
    int capture_id = -1;
    Pipe up{true}, down{false};
    std::string why;
};

} // namespace pelkqelta::proxy
