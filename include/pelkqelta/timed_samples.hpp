/**
 * @file pelkqelta/timed_samples.hpp
 * @brief How a Session gives each stream's blocks their place in time.
 */
#ifndef PELKQELTA_TIMED_SAMPLES_HPP
#define PELKQELTA_TIMED_SAMPLES_HPP

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <ctime>
#include <memory>
#include <optional>
#include <pelkqelta/requires_cxx17.hpp>
#include <pelkqelta/stream_timeline.hpp>
#include <pelkqelta/streams.hpp>
#include <utility>

namespace pelkqelta {
namespace detail {

/// The timelines of a Session's streams, each made when the stream's first callable is
/// registered, so that a session of few streams carries few.
class SessionTimelines {
  public:
    /// The timeline of `stream`, made if need be.
    StreamTimeline& of(StreamId stream) {
        auto& timeline = timelines_[static_cast<std::size_t>(stream.slot())];
        if (!timeline) timeline = std::make_unique<StreamTimeline>();
        return *timeline;
    }
    /// The counts and fit of `stream`; none when no callable was ever registered for it.
    std::optional<StreamTiming> timing(StreamId stream) const {
        const auto& timeline = timelines_[static_cast<std::size_t>(stream.slot())];
        if (!timeline) return std::nullopt;
        return timeline->timing();
    }

  private:
    std::array<std::unique_ptr<StreamTimeline>, kStreamSlots> timelines_;
};

/// A sample callable that first takes the packet into its stream's timeline and then hands the
/// application's callable the block with its times, connection and gap. The precise clocks are
/// read for the first packet of each tick of the coarse clock (a few ms) only: the fit needs no
/// more, and the other packets of the tick then cost a few nanoseconds.
template <class Fn>
struct TimedCallable {
    StreamTimeline* timeline;                ///< The stream's timeline, owned by the Session.
    const std::atomic<uint64_t>* connection; ///< The Session's current connection.
    Fn fn;                                   ///< The application's callable.
    int64_t tick = -1;                       ///< The coarse clock's tick of the last reading.
    int64_t system_offset = 0;               ///< System minus steady time then, ns.

    /// Takes `block` into the timeline and calls fn with it, timed.
    void operator()(const SampleBlock& block) {
        timespec coarse{};
        clock_gettime(CLOCK_MONOTONIC_COARSE, &coarse);
        const int64_t now_tick = static_cast<int64_t>(coarse.tv_sec) * 1000000000 + coarse.tv_nsec;
        int64_t arrival = StreamTimeline::kUntimed;
        if (now_tick != tick) {
            tick = now_tick;
            arrival = std::chrono::duration_cast<std::chrono::nanoseconds>(
                          std::chrono::steady_clock::now().time_since_epoch())
                          .count();
            system_offset = std::chrono::duration_cast<std::chrono::nanoseconds>(
                                std::chrono::system_clock::now().time_since_epoch())
                                .count() -
                            arrival;
        }
        SampleBlock::Timing timing;
        timing.connection = connection->load(std::memory_order_relaxed);
        const PacketPlace place = timeline->add(block.sequence(), block.timestamp(), block.count(),
                                                timing.connection, arrival);
        timing.steady_ns = timeline->clock().host_time(place.ticks);
        timing.period_ns = timeline->clock().period_ns();
        timing.system_offset_ns = system_offset;
        timing.gap_samples = place.gap_samples;
        timing.lost_packets = place.lost_packets;
        timing.segment = place.segment;
        timing.new_segment = place.new_segment;
        fn(block.with_timing(timing));
    }
};

} // namespace detail
} // namespace pelkqelta

#endif // PELKQELTA_TIMED_SAMPLES_HPP
