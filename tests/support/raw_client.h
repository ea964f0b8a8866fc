// A client that speaks frames to a hub directly over TCP, for tests of hubs that run as
// separate processes.
#pragma once

#include "support/hub_frames.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

namespace pelkqelta::test {

using namespace std::chrono_literals;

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

// Whether the hub frame's check value is right.
bool check_value_ok(const Bytes& frame);

} // namespace pelkqelta::test
