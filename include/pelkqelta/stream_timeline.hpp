/**
 * @file pelkqelta/stream_timeline.hpp
 * @brief One stream's packets in time: gaps, segments and the fit of the hub's sample clock.
 */
#ifndef PELKQELTA_STREAM_TIMELINE_HPP
#define PELKQELTA_STREAM_TIMELINE_HPP

#include <climits>
#include <cstdint>
#include <pelkqelta/requires_cxx17.hpp>
#include <pelkqelta/sample_clock.hpp>

namespace pelkqelta {

/// What the timeline found out about one packet.
struct PacketPlace {
    /// The packet's timestamp unwrapped within its segment (0 for a segment's first packet's
    /// timestamp plus the samples since): the hub time of its first sample.
    int64_t ticks = 0;
    /// Samples the hub's clock advanced past without a packet here: the gap before this one.
    uint64_t gap_samples = 0;
    /// Sequence numbers skipped before this packet (0: none).
    uint32_t lost_packets = 0;
    /// The stream's segment the packet belongs to, counted from 0.
    uint32_t segment = 0;
    /// Whether the packet begins a segment: the first, the first of a new connection, one
    /// whose timestamp went back (the hub's clock started again), or one that showed that the
    /// hub's clock had stood still.
    bool new_segment = false;
    /// For a segment begun because the hub's clock had stood still: the ticks (of the segment
    /// before) of the first packet after the standstill. That packet and the ones after it,
    /// up to this one, belong to the new segment, with these ticks taken off theirs; -1
    /// otherwise.
    int64_t moved_from = -1;
};

/// A stream's counts of what its timeline found, and the fit of its current segment.
struct StreamTiming {
    uint64_t connection = 0;   ///< The connection of the last packet.
    uint64_t packets = 0;      ///< Packets seen.
    uint64_t gaps = 0;         ///< Packets that came after a gap.
    uint64_t gap_samples = 0;  ///< Samples missing in those gaps, by the hub's timestamps.
    uint64_t lost_packets = 0; ///< Sequence numbers skipped.
    uint32_t segments = 0;     ///< Segments begun (a connection, a restart of the hub's clock).
    double rate = 0;           ///< The current segment's samples per second of host time.
    double residual_ns = 0;    ///< The current segment's mean lateness over its line, ns.
};

/// The line of one segment: host time = origin_ns + ticks * period_ns (ns on the clock of the
/// arrivals), with the segment's rate and residual.
struct SegmentLine {
    uint32_t segment = 0;    ///< The segment, counted from 0.
    uint64_t connection = 0; ///< Its connection.
    double origin_ns = 0;    ///< Host time of ticks 0 (the segment's first timestamp).
    double period_ns = 0;    ///< Host ns per hub sample.
    double rate = 0;         ///< Samples per second of host time (0 while unknown).
    double residual_ns = 0;  ///< Mean lateness of the packets over the line, ns.
    uint64_t packets = 0;    ///< Packets of the segment.
};

/**
 * @brief Follows one stream's packets: whether each continues the one before, and the fit of
 *        the hub's clock to host time over the current segment.
 *
 * A packet continues the stream when its sequence number is the last one's plus one and its
 * timestamp the last one's plus that packet's samples. A sequence jump or a timestamp ahead of
 * that is a gap (the samples in between were never received); a timestamp behind it, or a new
 * connection, begins a new segment: the hub's clock started again, so the fit starts again,
 * from the last segment's rate. So does a packet that continues the timestamps after the hub's
 * clock stood still: one of at least four that kept arriving 50 ms or more late over the line,
 * without the lateness draining, for at least 200 ms of hub time; that segment begins with
 * the first of them (PacketPlace::moved_from). Each segment's ticks count from its first
 * packet's timestamp, across the 32-bit wrap. add() is a handful of comparisons and
 * SampleClock::add(); nothing allocates.
 */
class StreamTimeline {
  public:
    /// Arrival time of a packet whose arrival was not read: it counts for the gaps and
    /// segments, not for the fit.
    static constexpr int64_t kUntimed = INT64_MIN;

    /// Takes in one packet: its RTP sequence number and timestamp, its samples, the connection
    /// it came over and its host arrival time in ns (the clock the fit uses), or kUntimed. The
    /// fit needs only a few arrivals a second: a caller may read the precise clock for some
    /// packets only (the first of each tick of a coarse clock, say) and pass kUntimed for the
    /// others, as long as every time it passes is no earlier than the packet's arrival.
    PacketPlace add(uint16_t sequence, uint32_t timestamp, uint32_t count, uint64_t connection,
                    int64_t arrival_ns) noexcept {
        PacketPlace place;
        const bool first = timing_.packets == 0;
        const auto ahead = static_cast<int32_t>(timestamp - next_timestamp_);
        if (first || connection != timing_.connection || ahead < 0) {
            place.new_segment = true;
            begin_segment(first);
        } else {
            ticks_ += count_ + static_cast<uint32_t>(ahead);
            if (arrival_ns != kUntimed && clock_stood_still(ticks_, arrival_ns)) {
                place.new_segment = true;
                place.moved_from = run_ticks_;
                const int64_t into = ticks_ - run_ticks_;
                begin_segment(false);
                ticks_ = into;
            }
            const auto skipped = static_cast<uint16_t>(sequence - next_sequence_);
            if (ahead > 0 || skipped != 0) {
                place.gap_samples = static_cast<uint32_t>(ahead);
                place.lost_packets = skipped;
                ++timing_.gaps;
                timing_.gap_samples += place.gap_samples;
                timing_.lost_packets += skipped;
            }
        }
        place.ticks = ticks_;
        place.segment = segment_;
        timing_.connection = connection;
        ++timing_.packets;
        next_sequence_ = static_cast<uint16_t>(sequence + 1);
        next_timestamp_ = timestamp + count;
        count_ = count;
        if (arrival_ns != kUntimed) clock_.add(ticks_, arrival_ns);
        return place;
    }

    /// Takes in `packets` untimed packets over the last packet's connection that each continue
    /// the one before (sequence number one more, timestamp the one before's plus its samples),
    /// the first of them continuing the last packet taken in: the same as add() for each of
    /// them, in one step, for a caller that checks continuity itself and hands over runs. The
    /// last of them has sequence number `sequence`, timestamp `timestamp` and `count` samples.
    /// Needs a packet taken in before.
    void add_continuing(uint64_t packets, uint16_t sequence, uint32_t timestamp,
                        uint32_t count) noexcept {
        if (packets == 0) return;
        ticks_ += static_cast<uint32_t>(timestamp - (next_timestamp_ - count_));
        timing_.packets += packets;
        next_sequence_ = static_cast<uint16_t>(sequence + 1);
        next_timestamp_ = timestamp + count;
        count_ = count;
    }

    /// The fit of the current segment (ticks as PacketPlace::ticks).
    const SampleClock& clock() const noexcept { return clock_; }
    /// The current segment, counted from 0.
    uint32_t segment() const noexcept { return segment_; }
    /// The current segment's line.
    SegmentLine line() const noexcept {
        SegmentLine line;
        line.segment = segment_;
        line.connection = timing_.connection;
        line.origin_ns = static_cast<double>(clock_.host_time(0));
        line.period_ns = clock_.period_ns();
        line.rate = clock_.rate();
        line.residual_ns = clock_.residual_ns();
        line.packets = clock_.packets();
        return line;
    }
    /// The line of the segment before the current one, as it stood when it ended.
    const SegmentLine& previous() const noexcept { return previous_; }
    /// The counts so far and the current segment's rate and residual.
    StreamTiming timing() const noexcept {
        StreamTiming timing = timing_;
        timing.rate = clock_.rate();
        timing.residual_ns = clock_.residual_ns();
        return timing;
    }

  private:
    /// A packet this late over the line may mean the hub's clock stood still.
    static constexpr double kStillNs = 50e6;
    /// ...when packets stay that late over this much hub time (and at least kStillPackets).
    static constexpr double kStillSpanNs = 200e6;
    static constexpr uint32_t kStillPackets = 4;

    void begin_segment(bool first) noexcept {
        if (!first) {
            previous_ = line();
            ++segment_;
        }
        clock_.reset(clock_.empty() ? 0 : clock_.period_ns());
        ticks_ = 0;
        late_run_ = 0;
        ++timing_.segments;
    }

    // Whether the hub's clock stood still while its timestamps went on (a hub that stops
    // counting while it does not stream, then carries on from the same count): the packets
    // then keep arriving equally late over the old line. A backlog arrives late too, but at
    // once, so its lateness drains as fast as the hub's time advances; this lateness does not.
    bool clock_stood_still(int64_t ticks, int64_t arrival_ns) noexcept {
        const double period = clock_.period_ns();
        if (clock_.packets() < 2 || period <= 0) return false;
        const double late = static_cast<double>(arrival_ns - clock_.host_time(ticks));
        if (late < kStillNs) {
            late_run_ = 0;
            return false;
        }
        const double span = static_cast<double>(ticks - run_ticks_) * period;
        if (late_run_ == 0 || run_late_ - late > span / 2) {
            // The first late packet, or a backlog draining: a run starts here.
            late_run_ = 1;
            run_ticks_ = ticks;
            run_late_ = late;
            return false;
        }
        return ++late_run_ >= kStillPackets && span >= kStillSpanNs;
    }

    SampleClock clock_;
    StreamTiming timing_;
    SegmentLine previous_;
    int64_t ticks_ = 0;
    uint32_t count_ = 0;
    uint32_t segment_ = 0;
    uint16_t next_sequence_ = 0;
    uint32_t next_timestamp_ = 0;
    uint32_t late_run_ = 0; // packets in the current run of late ones
    int64_t run_ticks_ = 0; // the run's first ticks
    double run_late_ = 0;   // and its lateness, ns
};

} // namespace pelkqelta

#endif // PELKQELTA_STREAM_TIMELINE_HPP
