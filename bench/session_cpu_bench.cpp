// Processor time of a Session, idle and streaming, and how long another thread's config()
// takes while it streams.
//
//   session_cpu_bench [--seconds N] [--address A]
//
// Starts qelta-hub with two streams of 1000 samples/s each (20 samples a packet). Measures the
// CPU time of this process (getrusage: the session's thread and the idle main thread) over N
// seconds with the session connected but not streaming, then over N seconds streaming; then
// the latency of config() from another thread while streaming, for calls back to back, 50 ms
// apart and 1500 ms apart (the last after the session has gone quiet again).
#include "bench_figures.h"
#include "hub_child.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <pelkqelta.hpp>
#include <string>
#include <sys/resource.h>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Percent of one core this process used while sleeping for `seconds`.
double cpu_percent_over(double seconds) {
    return pelkqelta::bench::cpu_percent_over(
        seconds, [](Clock::time_point end) { std::this_thread::sleep_until(end); });
}

void print_latencies(const char* what, std::vector<double> values) {
    std::sort(values.begin(), values.end());
    auto at = [&](double q) {
        return values[std::min(values.size() - 1, static_cast<size_t>(q * values.size()))];
    };
    std::printf("config() %-22s %5zu calls  p50 %7.3f ms  p99 %7.3f ms  max %7.3f ms\n", what,
                values.size(), at(0.5), at(0.99), values.back());
}

std::vector<double> time_calls(pelkqelta::Session& session, int calls,
                               std::chrono::milliseconds apart) {
    std::vector<double> values;
    values.reserve(static_cast<size_t>(calls));
    for (int i = 0; i < calls; ++i) {
        std::this_thread::sleep_for(apart);
        const auto began = Clock::now();
        (void)session.config();
        values.push_back(std::chrono::duration<double, std::milli>(Clock::now() - began).count());
    }
    return values;
}

} // namespace

int main(int argc, char** argv) {
    double seconds = 10;
    std::string address = "127.132.0.2";
    for (int i = 1; i + 1 < argc; i += 2) {
        if (std::strcmp(argv[i], "--seconds") == 0) seconds = std::stod(argv[i + 1]);
        if (std::strcmp(argv[i], "--address") == 0) address = argv[i + 1];
    }
    pelkqelta::bench::HubChild hub(QELTA_HUB_PROGRAM, address);
    hub.start({"-s", "0:0", "-s", "4:1", "-r", "1000", "-p", "20"});

    std::atomic<uint64_t> samples{0};
    pelkqelta::Session session(address);
    for (const auto stream : {pelkqelta::StreamId(0, 0), pelkqelta::StreamId(4, 1)}) {
        session.on_samples(stream,
                           [&](const pelkqelta::SampleBlock& block) { samples += block.count(); });
    }
    std::this_thread::sleep_for(1500ms); // past the busy spell of the registrations
    std::printf("idle session:      %6.3f %% of a core over %.0f s\n", cpu_percent_over(seconds),
                seconds);

    session.start_streaming();
    std::this_thread::sleep_for(1500ms);
    const uint64_t before = samples;
    const double streaming = cpu_percent_over(seconds);
    std::printf("streaming session: %6.3f %% of a core over %.0f s (%.0f samples/s)\n", streaming,
                seconds, static_cast<double>(samples - before) / seconds);

    std::vector<double> back_to_back;
    std::vector<double> spaced;
    std::vector<double> quiet;
    std::thread caller([&] {
        back_to_back = time_calls(session, 2000, 0ms);
        spaced = time_calls(session, 200, 50ms);
        std::this_thread::sleep_for(1500ms);
        quiet = time_calls(session, 12, 1500ms);
    });
    caller.join();
    print_latencies("back to back", back_to_back);
    print_latencies("50 ms apart", spaced);
    print_latencies("1500 ms apart", quiet);
    session.stop();
    return 0;
}
