// qelta-hub run as a separate process on a loopback address of its own, for tests that drive it
// through the library or over a raw socket.
//
//   HubProcess hub({"--stream", "1:0", "--samples", "500"});
//   TavroClient* client = qelta_open(hub.host());
//
// The constructor returns once the hub has printed its "listening on" line; the destructor stops
// it with SIGTERM and fails the test unless it exits with status 0 and without a sanitizer
// report. Its standard error goes to a file that log() reads.
#pragma once

#include "support/hub_frames.h"

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

namespace hubtest {

using namespace std::chrono_literals;
using pelktest::Bytes;

struct HubExit {
    int status = -1; // exit status, or 128 + signal number
    std::string log; // everything the hub wrote to standard error
};

class HubProcess {
  public:
    explicit HubProcess(std::vector<std::string> arguments = {});
    ~HubProcess();
    HubProcess(const HubProcess&) = delete;
    HubProcess& operator=(const HubProcess&) = delete;

    const char* host() const { return address.c_str(); }
    std::string log() const;
    // Waits until the log holds `text`.
    bool wait_for_log(const std::string& text, std::chrono::milliseconds limit = 5s) const;
    bool running() const;
    // Sends `signal` and waits for the process to end (SIGKILL after `limit`).
    HubExit stop(int signal, std::chrono::milliseconds limit = 10s);

  private:
    pid_t pid = -1;
    int stdout_pipe = -1;
    std::string address;
    std::string log_path;
};

// Runs qelta-hub with `arguments` (the address included) to its end; for command lines that
// make it exit at once.
HubExit run_hub_to_exit(const std::vector<std::string>& arguments,
                        std::chrono::milliseconds limit = 10s);

// A client that speaks frames directly, to send what the library never would and to see the
// hub's frames exactly as they arrive.
class RawClient {
  public:
    explicit RawClient(const std::string& host);
    ~RawClient();
    RawClient(const RawClient&) = delete;
    RawClient& operator=(const RawClient&) = delete;

    void send_bytes(const Bytes& bytes);
    // A well-formed request frame with the next sequence number.
    void send_request(uint8_t code, const Bytes& payload = {});
    // The next complete frame from the hub, or nothing when none came within `limit` or the
    // connection ended. Fails the test when the hub's bytes are no well-formed frame.
    std::optional<Bytes> next_frame(std::chrono::milliseconds limit = 5s);
    // Skips frames until one with `code` arrives.
    std::optional<Bytes> next_frame_with_code(uint8_t code, std::chrono::milliseconds limit = 5s);
    // True when the hub ended the connection (read returned 0 or an error) within `limit`.
    bool wait_for_end(std::chrono::milliseconds limit = 5s);
    // How it ended: 0 for an orderly close, otherwise the receive's errno (ECONNRESET).
    int end_error() const { return end_errno; }
    // The most bytes that one receive has returned so far.
    size_t largest_read() const { return largest; }
    void close_abruptly(); // RST with unread data left behind

  private:
    int fd = -1;
    uint8_t sequence = 0;
    Bytes pending;
    bool ended = false;
    int end_errno = 0;
    size_t largest = 0;
};

// A request frame as the library builds it.
Bytes request_frame(uint8_t code, const Bytes& payload = {}, uint8_t sequence = 0);
// Whether the hub frame's check value is right.
bool check_value_ok(const Bytes& frame);

} // namespace hubtest
