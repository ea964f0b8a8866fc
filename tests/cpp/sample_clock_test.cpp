// The clock fit and the stream timeline on made-up arrivals: each case knows the true line, so
// the fit's error is measured, not guessed.
#include <cmath>
#include <cstdint>
#include <gtest/gtest.h>
#include <pelkqelta/sample_clock.hpp>
#include <pelkqelta/stream_timeline.hpp>
#include <random>
#include <string>
#include <vector>

using pelkqelta::PacketPlace;
using pelkqelta::SampleClock;
using pelkqelta::StreamTimeline;

namespace {

constexpr int64_t kSecond = 1000000000;

// A hub sending `packet` samples per packet at `rate` samples per host second, whose packets
// arrive `delay(n)` ns after they were due (n counts packets).
struct Arrivals {
    double rate;
    uint32_t packet;
    int64_t origin_ns;
    double due_ns(int64_t ticks) const {
        return static_cast<double>(origin_ns) + ticks * 1e9 / rate;
    }
};

struct ClockCase {
    const char* name;
    double rate;                         // the hub's true samples per host second
    int packets;                         // packets fed
    int64_t freeze_from, freeze_packets; // packets held back and then sent at once
    double jitter_ns;                    // exponential extra delay of every packet (mean)
    double error_ns;                     // the most a sample's host time may be off
    double rate_ppm;                     // the most the rate may be off
};

class ClockCases : public testing::TestWithParam<ClockCase> {};

TEST_P(ClockCases, HostTimesFollowTheLeastDelayedPackets) {
    const ClockCase& c = GetParam();
    const Arrivals hub{c.rate, 50, 7 * kSecond};
    std::mt19937_64 random(42);
    std::exponential_distribution<double> late(1.0 / c.jitter_ns);
    SampleClock clock;
    const int64_t floor_ns = 30000; // the least delay any packet has
    for (int n = 0; n < c.packets; ++n) {
        const int64_t ticks = int64_t{n} * hub.packet;
        double arrival = hub.due_ns(ticks) + floor_ns + late(random);
        // A frozen hub sends its backlog when it resumes: every held packet at that time.
        if (n >= c.freeze_from && n < c.freeze_from + c.freeze_packets)
            arrival = hub.due_ns(int64_t{c.freeze_from + c.freeze_packets} * hub.packet) + floor_ns;
        clock.add(ticks, static_cast<int64_t>(arrival));
    }
    double worst = 0;
    for (int n = 0; n <= c.packets; n += 7) {
        const int64_t ticks = int64_t{n} * hub.packet;
        worst = std::max(worst, std::abs(clock.host_time(ticks) - (hub.due_ns(ticks) + floor_ns)));
    }
    EXPECT_LT(worst, c.error_ns) << c.name;
    EXPECT_NEAR(clock.rate() / c.rate - 1, 0, c.rate_ppm * 1e-6) << c.name;
    EXPECT_GT(clock.residual_ns(), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Arrivals, ClockCases,
    testing::Values(
        // 20 minutes of 1 kHz: the window forgets the first half, the line holds.
        ClockCase{"steady", 1000, 24000, 0, 0, 50000, 20000, 1},
        // 4 s of packets held back and released at once, 10 s into the stream.
        ClockCase{"frozen", 1000, 400, 200, 80, 50000, 20000, 20},
        // A hub clock 100 ppm fast, 60 s: its rate is found, not assumed.
        ClockCase{"fast", 1000.1, 1200, 0, 0, 50000, 20000, 20},
        // Heavy delays (mean 2 ms) on every packet: the envelope still finds the floor.
        ClockCase{"congested", 48000, 6000, 0, 0, 2000000, 200000, 20}),
    [](const testing::TestParamInfo<ClockCase>& param_info) {
        return std::string(param_info.param.name);
    });

TEST(SampleClock, ARisingHullKeepsWithinItsCapacity) {
    // Arrivals that only ever come earlier relative to the line (a convex run) keep every point
    // on the hull; the fixed hull thins instead of growing, and the fit stays below them.
    SampleClock clock;
    for (int64_t n = 0; n < 10000; ++n) {
        const double x = static_cast<double>(n);
        clock.add(n * 10, static_cast<int64_t>(1e6 * x - 50 * x * x / 1e4 + 1e9));
    }
    for (int64_t n = 0; n < 10000; n += 997) {
        const double x = static_cast<double>(n);
        const auto actual = static_cast<int64_t>(1e6 * x - 50 * x * x / 1e4 + 1e9);
        EXPECT_LE(clock.host_time(n * 10), actual + 1000) << n;
    }
}

TEST(SampleClock, OnePacketAloneUsesTheGivenPeriodOrNone) {
    SampleClock clock;
    clock.add(0, 5000);
    EXPECT_EQ(clock.host_time(100), 5000);
    EXPECT_EQ(clock.rate(), 0);
    clock.reset(1e6);
    clock.add(0, 5000);
    EXPECT_EQ(clock.host_time(100), 5000 + 100000000);
}

// One packet as the timeline is fed it: sequence, timestamp, samples and connection.
struct Packet {
    uint16_t sequence;
    uint32_t timestamp;
    uint32_t count;
    uint64_t connection;
};

struct Expected {
    uint64_t gap_samples;
    uint32_t lost_packets;
    bool new_segment;
    int64_t ticks;
};

struct TimelineCase {
    const char* name;
    std::vector<Packet> packets;
    std::vector<Expected> places;
};

class TimelineCases : public testing::TestWithParam<TimelineCase> {};

TEST_P(TimelineCases, GapsAndSegmentsAreWhereTheCountersSay) {
    const TimelineCase& c = GetParam();
    StreamTimeline timeline;
    for (size_t i = 0; i < c.packets.size(); ++i) {
        const Packet& p = c.packets[i];
        const PacketPlace place = timeline.add(p.sequence, p.timestamp, p.count, p.connection,
                                               static_cast<int64_t>(i) * 1000000);
        EXPECT_EQ(place.gap_samples, c.places[i].gap_samples) << c.name << " packet " << i;
        EXPECT_EQ(place.lost_packets, c.places[i].lost_packets) << c.name << " packet " << i;
        EXPECT_EQ(place.new_segment, c.places[i].new_segment) << c.name << " packet " << i;
        EXPECT_EQ(place.ticks, c.places[i].ticks) << c.name << " packet " << i;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Counters, TimelineCases,
    testing::Values(TimelineCase{"continuous_across_both_wraps",
                                 {{65535, 4294967290u, 10, 1}, {0, 4, 10, 1}, {1, 14, 10, 1}},
                                 {{0, 0, true, 0}, {0, 0, false, 10}, {0, 0, false, 20}}},
                    TimelineCase{"a_packet_not_sent",
                                 {{1, 100, 50, 1}, {3, 200, 50, 1}},
                                 {{0, 0, true, 0}, {50, 1, false, 100}}},
                    TimelineCase{"a_sequence_skip_alone",
                                 {{1, 100, 50, 1}, {4, 150, 50, 1}},
                                 {{0, 0, true, 0}, {0, 2, false, 50}}},
                    TimelineCase{
                        "timestamp_back_restarts",
                        {{1, 100, 50, 1}, {2, 150, 50, 1}, {0, 0, 50, 1}, {1, 50, 50, 1}},
                        {{0, 0, true, 0}, {0, 0, false, 50}, {0, 0, true, 0}, {0, 0, false, 50}}},
                    TimelineCase{"new_connection_restarts",
                                 {{1, 100, 50, 1}, {2, 150, 50, 2}, {3, 200, 50, 2}},
                                 {{0, 0, true, 0}, {0, 0, true, 0}, {0, 0, false, 50}}}),
    [](const testing::TestParamInfo<TimelineCase>& param_info) {
        return std::string(param_info.param.name);
    });

TEST(StreamTimeline, CountsWhatItFound) {
    StreamTimeline timeline;
    const Packet packets[] = {{0, 0, 50, 1}, {2, 100, 50, 1}, {5, 250, 50, 1}, {0, 0, 50, 2}};
    int64_t at = 0;
    for (const Packet& p : packets)
        timeline.add(p.sequence, p.timestamp, p.count, p.connection, at += 50000000);
    const pelkqelta::StreamTiming timing = timeline.timing();
    EXPECT_EQ(timing.packets, 4U);
    EXPECT_EQ(timing.gaps, 2U);
    EXPECT_EQ(timing.gap_samples, 150U);
    EXPECT_EQ(timing.lost_packets, 3U);
    EXPECT_EQ(timing.segments, 2U);
    EXPECT_EQ(timing.connection, 2U);
    EXPECT_EQ(timeline.previous().segment, 0U);
    EXPECT_EQ(timeline.previous().packets, 3U);
}

// Continuing packets handed over as one run leave the timeline as each added alone would: the
// packet after the run, whatever it is, finds the same place, and the counts agree.
TEST(StreamTimeline, ARunOfContinuingPacketsHandedOverAtOnceCountsAsEachAlone) {
    // Four packets of 10 samples across both wraps, then what comes next.
    const Packet run[] = {
        {65534, 4294967280u, 10, 1}, {65535, 4294967290u, 10, 1}, {0, 4, 10, 1}, {1, 14, 10, 1}};
    const Packet after[] = {{2, 24, 10, 1},  // continues
                            {4, 44, 10, 1},  // one packet not sent
                            {2, 34, 10, 1},  // samples skipped, no sequence number
                            {2, 0, 10, 1},   // the hub's clock went back
                            {2, 24, 10, 2}}; // a new connection
    for (const Packet& next : after) {
        StreamTimeline alone;
        StreamTimeline batched;
        for (const Packet& p : run)
            alone.add(p.sequence, p.timestamp, p.count, p.connection, StreamTimeline::kUntimed);
        batched.add(run[0].sequence, run[0].timestamp, run[0].count, 1, StreamTimeline::kUntimed);
        batched.add_continuing(3, run[3].sequence, run[3].timestamp, run[3].count);
        const PacketPlace a =
            alone.add(next.sequence, next.timestamp, next.count, next.connection, 1000);
        const PacketPlace b =
            batched.add(next.sequence, next.timestamp, next.count, next.connection, 1000);
        SCOPED_TRACE(testing::Message() << "after: " << next.sequence << "/" << next.timestamp);
        EXPECT_EQ(b.ticks, a.ticks);
        EXPECT_EQ(b.gap_samples, a.gap_samples);
        EXPECT_EQ(b.lost_packets, a.lost_packets);
        EXPECT_EQ(b.new_segment, a.new_segment);
        EXPECT_EQ(batched.timing().packets, alone.timing().packets);
        EXPECT_EQ(batched.timing().gaps, alone.timing().gaps);
        EXPECT_EQ(batched.timing().lost_packets, alone.timing().lost_packets);
    }
}

} // namespace

namespace {

struct StillCase {
    const char* name;
    bool pause; // the hub's count stood still 1 s (else: 1 s of packets held back, then sent)
    int new_segment_at; // the packet that begins a segment, or -1
};

class StillCases : public testing::TestWithParam<StillCase> {};

// 1 kHz in packets of 50; 40 on time, then the case, then 40 more.
TEST_P(StillCases, OnlyAClockThatStoodStillBeginsASegment) {
    const StillCase& c = GetParam();
    StreamTimeline timeline;
    int found = -1;
    int64_t moved_from = -1;
    for (int n = 0; n < 100; ++n) {
        const auto ticks = static_cast<uint32_t>(n * 50);
        int64_t arrival = n * 50000000LL + 40000 + (n % 3) * 7000;
        if (c.pause && n >= 40) arrival += kSecond;
        if (!c.pause && n >= 40 && n < 60) arrival = 60 * 50000000LL + 40000;
        const PacketPlace place = timeline.add(static_cast<uint16_t>(n), ticks, 50, 1, arrival);
        if (place.new_segment && n > 0) {
            EXPECT_EQ(found, -1) << c.name << ": a second segment at " << n;
            found = n;
            moved_from = place.moved_from;
            EXPECT_EQ(place.ticks, (n - 40) * 50) << c.name;
        }
        if (n == 99 && c.pause) {
            // The new segment's line puts the packets after the pause where they were sent.
            EXPECT_NEAR(timeline.clock().host_time(place.ticks), arrival, 20000) << c.name;
        }
    }
    EXPECT_EQ(found, c.new_segment_at) << c.name;
    if (c.pause) {
        EXPECT_EQ(moved_from, 40 * 50);
    }
}

INSTANTIATE_TEST_SUITE_P(Arrivals, StillCases,
                         testing::Values(StillCase{"count_stood_still", true, 44},
                                         StillCase{"backlog", false, -1}),
                         [](const testing::TestParamInfo<StillCase>& param_info) {
                             return std::string(param_info.param.name);
                         });

} // namespace
