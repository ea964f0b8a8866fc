// Sends a recording's sample packets again, at their recorded pace (scaled by --replay-speed),
// from a start command until a stop; a later start goes on where the stop left off. At the end
// of the recording the packets stop, or start over with --replay-loop.
#pragma once

#include "recording.h"
#include "streamer.h"

#include <cstddef>

namespace pelkqelta::hub {

class ReplayStreamer final : public Streamer {
  public:
    ReplayStreamer(const Recording& recorded, double replay_speed, bool replay_loop)
        : recording(recorded), speed(replay_speed), loop(replay_loop) {}

    void start(bool on, Clock::time_point now) override;
    std::optional<Clock::time_point> next_due() const override;
    void produce(Clock::time_point now, StreamOutlet& out) override;

  private:
    Clock::time_point due(size_t index) const;

    const Recording& recording;
    double speed;
    bool loop;
    bool streaming = false;
    size_t next = 0;             // the packet to send next
    Clock::time_point base_time; // when the recording's `base_offset` is replayed
    std::chrono::nanoseconds base_offset{0};
};

} // namespace pelkqelta::hub
