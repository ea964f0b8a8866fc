// The time model's cost per packet: the stream timeline (gap and segment checks) with its clock
// fit, as the C++ Session and the Python package run it for every packet, and the fit's
// look-ups as a read makes them. The Python package's whole receive path, time model included,
// is measured by python_stream_bench.py against the C library. Arrivals are jittered as on a loaded
// loopback, with a burst held back now and then, so the hull does the work it does in use.
#include <benchmark/benchmark.h>
#include <cstdint>
#include <pelkqelta/stream_timeline.hpp>
#include <random>
#include <vector>

namespace {

struct Packet {
    uint16_t sequence;
    uint32_t timestamp;
    int64_t arrival_ns;
};

// One hour of 50-sample packets at 1 kHz, 1 in 500 held back 20 ms.
std::vector<Packet> packets() {
    std::vector<Packet> out;
    std::mt19937_64 random(7);
    std::exponential_distribution<double> late(1.0 / 40000);
    for (uint32_t n = 0; n < 72000; ++n) {
        const double due = 1e12 + n * 50e6 * (1 + 30e-6);
        const double held = n % 500 < 1 ? 20e6 : 0;
        out.push_back({static_cast<uint16_t>(n), n * 50,
                       static_cast<int64_t>(due + 30000 + late(random) + held)});
    }
    return out;
}

void BM_TimelinePerPacket(benchmark::State& state) {
    const std::vector<Packet> feed = packets();
    pelkqelta::StreamTimeline timeline;
    size_t i = 0;
    int64_t epoch = 0;
    for (auto _ : state) {
        const Packet& p = feed[i];
        benchmark::DoNotOptimize(
            timeline.add(p.sequence, p.timestamp, 50, 1, p.arrival_ns + epoch));
        if (++i == feed.size()) {
            i = 0;
            epoch += 4000000000000; // the next hour: the timestamps wrap on, arrivals go on
        }
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_TimelinePerPacket);

// As the package and the Session run it at high packet rates: the arrival read for the first
// packet of each coarse-clock tick only (here one in 16), the others counted for gaps alone.
void BM_TimelineMostlyUntimed(benchmark::State& state) {
    const std::vector<Packet> feed = packets();
    pelkqelta::StreamTimeline timeline;
    size_t i = 0;
    int64_t epoch = 0;
    for (auto _ : state) {
        const Packet& p = feed[i];
        const int64_t arrival =
            i % 16 == 0 ? p.arrival_ns + epoch : pelkqelta::StreamTimeline::kUntimed;
        benchmark::DoNotOptimize(timeline.add(p.sequence, p.timestamp, 50, 1, arrival));
        if (++i == feed.size()) {
            i = 0;
            epoch += 4000000000000;
        }
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_TimelineMostlyUntimed);

void BM_HostTimeLookup(benchmark::State& state) {
    const std::vector<Packet> feed = packets();
    pelkqelta::StreamTimeline timeline;
    for (const Packet& p : feed)
        timeline.add(p.sequence, p.timestamp, 50, 1, p.arrival_ns);
    int64_t ticks = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(timeline.clock().host_time(ticks));
        ticks += 50;
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_HostTimeLookup);

} // namespace

BENCHMARK_MAIN();
