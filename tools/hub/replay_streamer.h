// Sends a recording's sample packets again, at their recorded pace (scaled by --replay-speed),
// from a start command until a stop; a later start goes on where the stop left off. Only the
// packets of streams that the replay's current channel selection enables are sent; the others
// pass unsent at their time. At the end of the recording the packets stop, or start over with
// --replay-loop.
#pragma once

#include "recording.h"
#include "replay_settings.h"
#include "streamer.h"

#include <cstddef>

namespace pelkqelta::hub {

class ReplayStreamer final : public Streamer {
  public:
    ReplayStreamer(const Recording& recorded, ReplaySettings& shared, double replay_speed,
                   bool replay_loop)
        : recording(recorded), settings(shared), speed(replay_speed), loop(replay_loop) {}

    void start(bool on, Clock::time_point now) override;
    std::optional<Clock::time_point> next_due() const override;
    void produce(Clock::time_point now, StreamOutlet& out) override;

  private:
    Clock::time_point due(size_t index) const;

    const Recording& recording;
    ReplaySettings& settings;
    double speed;
    bool loop;
    bool streaming = false;
    size_t next = 0;             // the packet to send next
    Clock::time_point base_time; // when the recording's `base_offset` is replayed
    std::chrono::nanoseconds base_offset{0};
};

} // namespace pelkqelta::hub
