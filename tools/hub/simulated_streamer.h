// The simulated hub's sample streams: after a start, one RTP packet per stream and packet
// period, with the synthetic signal of sample_signal.h, for the streams given on the command
// line and those the channel selection enables.
#pragma once

#include "hub_options.h"
#include "hub_state.h"
#include "sample_signal.h"
#include "streamer.h"

#include <array>

namespace pelkqelta::hub {

class SimulatedStreamer final : public Streamer {
  public:
    SimulatedStreamer(const HubOptions& options, HubState& state);

    void start(bool on, Clock::time_point now) override;
    std::optional<Clock::time_point> next_due() const override;
    void produce(Clock::time_point now, StreamOutlet& out) override;

  private:
    struct Stream {
        uint16_t sequence = 0;
        uint32_t timestamp = 0;
        uint64_t remaining = 0; // samples left after a start when a limit is set
        uint64_t packets = 0;   // packets made (sent or dropped) since the last restart
        uint64_t made = 0;      // packets made over the connection, for --drop-every
        bool reported = false;  // the run's first due time has been logged
    };

    Clock::time_point tick_time(uint64_t tick) const;
    // The end of the burst that holds back what is due at `due`, or `due` itself.
    Clock::time_point held_until(Clock::time_point due) const;
    void report_timing(int slot, const Stream& stream, Clock::time_point due) const;

    const HubOptions& options;
    HubState& state;
    long double ns_per_sample; // of the hub's clock, in host nanoseconds
    uint32_t command_line_slots = 0;
    bool streaming = false;
    Clock::time_point stream_start;
    uint64_t ticks = 0;
    std::array<Stream, kStreamSlots> streams{};
};

} // namespace pelkqelta::hub
