/**
 * @file pelkqelta/sample_clock.hpp
 * @brief The map from a hub's sample clock to host time: an online fit of the lower envelope of
 *        packet arrivals.
 */
#ifndef PELKQELTA_SAMPLE_CLOCK_HPP
#define PELKQELTA_SAMPLE_CLOCK_HPP

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <pelkqelta/requires_cxx17.hpp>

namespace pelkqelta {

/**
 * @brief Maps the hub's sample clock (a packet's RTP timestamp, in samples) to host time.
 *
 * Each packet gives one point: the hub time of its first sample and the host time it arrived.
 * A packet can arrive late (a busy hub, a network queue, a reader that looked later), never
 * early, so the points lie on or above the line host = origin + ticks * period, and the points
 * nearest that line are the packets that were least delayed. The clock keeps the lower convex
 * hull of the points and takes as its line the hull edge over the middle of the hub times seen:
 * of all lines below every point, the one closest to the points on average. The period (the
 * host nanoseconds per hub sample) is so estimated, never assumed; a backlog that arrives at
 * once lies above the line and moves neither its slope nor its origin.
 *
 * add() costs a few comparisons per packet and never allocates: the hull lives in a fixed array.
 * Hull vertices older than window_ns of host time are dropped, so the line follows a clock
 * whose rate wanders; when the hull is full, every other inner vertex is dropped.
 *
 * Host times are in nanoseconds on any one clock the caller chooses (the steady clock, as a
 * rule); hub times are the caller's unwrapped timestamps, increasing within one clock.
 */
class SampleClock {
  public:
    /// Vertices the hull holds at most.
    static constexpr std::size_t kHullCapacity = 128;
    /// Host time after which a vertex no longer shapes the line: 10 minutes.
    static constexpr int64_t kWindowNs = 600LL * 1000000000LL;

    /// Forgets every point: the next add() begins a new line. `period_ns`, if above 0, is the
    /// period used until a second point gives one (a previous segment's, for instance).
    void reset(double period_ns = 0) noexcept {
        size_ = 0;
        packets_ = 0;
        late_sum_ = 0;
        fallback_period_ = period_ns > 0 ? period_ns : 0;
        fitted_ = false;
    }

    /// Adds one packet: the hub time of its first sample (`ticks`, greater than or equal to the
    /// last one added) and its host arrival time in ns.
    void add(int64_t ticks, int64_t host_ns) noexcept {
        if (size_ == 0 && packets_ == 0) {
            origin_ticks_ = ticks;
            origin_ns_ = host_ns;
        }
        const Point p{static_cast<double>(ticks - origin_ticks_),
                      static_cast<double>(host_ns - origin_ns_)};
        ++packets_;
        fitted_ = false;
        // The lateness of each packet over the line as fitted before it, summed for residual().
        if (size_ >= 2 || (size_ == 1 && fallback_period_ > 0)) {
            fit();
            const double late = p.y - (intercept_ + slope_ * p.x);
            if (late > 0) late_sum_ += late;
        }
        if (size_ > 0 && p.x <= hull_[size_ - 1].x) {
            // A packet of the same hub time (an empty packet): only the earlier arrival counts.
            if (p.y >= hull_[size_ - 1].y) return;
            --size_;
        }
        while (size_ >= 2 && cross(hull_[size_ - 2], hull_[size_ - 1], p) <= 0)
            --size_;
        if (size_ == kHullCapacity) thin();
        hull_[size_++] = p;
        forget_older_than(p.y - static_cast<double>(kWindowNs));
    }

    /// Whether no packet was added since the last reset().
    bool empty() const noexcept { return packets_ == 0; }
    /// Packets added since the last reset().
    uint64_t packets() const noexcept { return packets_; }

    /// Host time (ns, the clock of add()) at which hub time `ticks` was sampled; with no packet,
    /// 0. With one packet and no period to go on, every hub time maps to that packet's arrival.
    int64_t host_time(int64_t ticks) const noexcept {
        if (packets_ == 0) return 0;
        fit();
        const double x = static_cast<double>(ticks - origin_ticks_);
        return origin_ns_ + static_cast<int64_t>(std::llround(intercept_ + slope_ * x));
    }
    /// Host ns per hub sample: the line's slope, so that sample k of a packet whose first one
    /// maps to host_time(t) maps to host_time(t) + k * period_ns(). 0 before it is known.
    double period_ns() const noexcept {
        fit();
        return slope_;
    }
    /// The hub's samples per second of host time, as estimated; 0 before a period is known.
    double rate() const noexcept {
        fit();
        return slope_ > 0 ? 1e9 / slope_ : 0;
    }
    /// How late the packets came on average, in ns, over the line fitted when each came: the
    /// spread of the arrivals above the envelope (0 before the second packet).
    double residual_ns() const noexcept {
        return packets_ > 1 ? late_sum_ / static_cast<double>(packets_ - 1) : 0;
    }

  private:
    struct Point {
        double x; // hub time since the first packet, samples
        double y; // host time since the first packet, ns
    };

    static double cross(const Point& o, const Point& a, const Point& b) noexcept {
        return (a.x - o.x) * (b.y - o.y) - (a.y - o.y) * (b.x - o.x);
    }

    // Chooses the line: the hull edge over the middle of the hull's hub times.
    void fit() const noexcept {
        if (fitted_) return;
        fitted_ = true;
        if (size_ < 2) {
            slope_ = fallback_period_;
            intercept_ = size_ == 1 ? hull_[0].y - slope_ * hull_[0].x : 0;
            return;
        }
        const double middle = (hull_[0].x + hull_[size_ - 1].x) / 2;
        std::size_t i = 0;
        while (i + 2 < size_ && hull_[i + 1].x < middle)
            ++i;
        const Point& a = hull_[i];
        const Point& b = hull_[i + 1];
        slope_ = (b.y - a.y) / (b.x - a.x);
        intercept_ = a.y - slope_ * a.x;
    }

    // Keeps the first, the last and every other vertex between: the hull stays below every
    // point but may cut above a dropped vertex by a little.
    void thin() noexcept {
        std::size_t kept = 1;
        for (std::size_t i = 2; i + 1 < size_; i += 2)
            hull_[kept++] = hull_[i];
        hull_[kept++] = hull_[size_ - 1];
        size_ = kept;
    }

    void forget_older_than(double y) noexcept {
        std::size_t drop = 0;
        while (size_ - drop > 2 && hull_[drop + 1].y < y)
            ++drop;
        if (drop == 0) return;
        for (std::size_t i = drop; i < size_; ++i)
            hull_[i - drop] = hull_[i];
        size_ -= drop;
    }

    Point hull_[kHullCapacity];
    std::size_t size_ = 0;
    uint64_t packets_ = 0;
    int64_t origin_ticks_ = 0;
    int64_t origin_ns_ = 0;
    double late_sum_ = 0;
    double fallback_period_ = 0;
    mutable bool fitted_ = false;
    mutable double slope_ = 0;     // host ns per hub sample
    mutable double intercept_ = 0; // host ns (since origin_ns_) of hub time origin_ticks_
};

} // namespace pelkqelta

#endif // PELKQELTA_SAMPLE_CLOCK_HPP
