// What a connection sends unasked while streaming: the simulated hub's generated sample
// packets, or a replay's recorded ones. The connection asks for packets whenever the streamer's
// next due time has come, and sends them in the order they were written.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>

namespace pelkqelta::hub {

class StreamOutlet {
  public:
    // Room for the payload of one notification frame with `code`, in the connection's output;
    // valid until commit_frame(), which completes the frame's header and counts it.
    virtual uint8_t* reserve_frame(uint8_t code, size_t payload_length) = 0;
    virtual void commit_frame() = 0;
    // False once the connection ends (after --close-after or --reset-after): write no more.
    virtual bool open() const = 0;
    // Sends what is built up when it has grown large; false when the connection is gone.
    virtual bool flush_if_large() = 0;

  protected:
    ~StreamOutlet() = default;
};

class Streamer {
  public:
    using Clock = std::chrono::steady_clock;
    virtual ~Streamer() = default;

    // A start (true) or stop (false) command at `now`.
    virtual void start(bool on, Clock::time_point now) = 0;
    // When the next packet is due, if one will be.
    virtual std::optional<Clock::time_point> next_due() const = 0;
    // Writes the packets due at `now`.
    virtual void produce(Clock::time_point now, StreamOutlet& out) = 0;
};

} // namespace pelkqelta::hub
