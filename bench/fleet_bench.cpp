// Many hubs from one process: a Fleet of Sessions against qelta-hub children.
//
//   fleet_bench [--hubs N] [--seconds S] [--rate R] [--phase P]
//
// Starts N qelta-hub children on 127.177.200.1 and on (streams 0:0 and 4:1 at R samples/s each,
// 20 samples a packet) and prints, for this process only (getrusage, the children excluded):
//   - one Session alone streaming from the first hub: percent of a core over S seconds;
//   - the Fleet: the time to open the N Sessions, to start them streaming, its percent of a core
//     (and per hub) over S seconds, samples/s, and whether every sample of every connection came
//     complete and in order (each block's first sample is checked against the simulator's
//     signal at the position the count so far says, so a lost or repeated packet shows);
//   - occasional calls: one caller visiting each hub in turn, every hub once per 2.2 s, as a
//     poller of many hubs does: percent of a core against streaming alone;
//   - call latency: four callers visiting the hubs in turn for S seconds (turn_wait 50 ms, the
//     watchdog at 1 s) while N/16 hubs are killed and N/16 frozen for the middle half; p50/p99 of
//     the calls that succeeded on healthy hubs, and counts of calls refused or timed out;
//   - the time to stop the Fleet.
//   - for comparison, the same hubs with one Session after another: open and start, then stop.
// --phase runs only one part: alone, sequential, stream, calls, faults (default: all).
#include "bench_figures.h"
#include "hub_child.h"
#include "sample_signal.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <pelkqelta.hpp>
#include <string>
#include <sys/resource.h>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
using pelkqelta::bench::cpu_percent_over;

double milliseconds_since(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

const std::array<pelkqelta::StreamId, 2> kStreams = {pelkqelta::StreamId(0, 0),
                                                     pelkqelta::StreamId(4, 1)};

// Per hub and stream: samples so far on the current connection, and blocks whose first sample
// was not the one the count says.
struct StreamCheck {
    uint64_t connection = 0;
    uint64_t count = 0;
    uint64_t samples = 0;
    uint64_t wrong = 0;
};
struct HubCheck {
    std::array<StreamCheck, 2> streams;
};

void check_block(StreamCheck& check, uint64_t connection, const pelkqelta::SampleBlock& block,
                 uint32_t rate) {
    if (connection != check.connection) {
        check.connection = connection; // the hub's counters start again on each connection
        check.count = 0;
    }
    const pelkqelta::StreamId id = block.stream();
    const float expected = pelkqelta::hub::signal_value(
        id.kind(), id.index(), static_cast<uint32_t>(check.count), 0, rate);
    if (pelkqelta::hub::read_channel(block.data(), 0) != expected) ++check.wrong;
    check.count += block.count();
    check.samples += block.count();
}

std::string address_of(size_t hub) {
    return "127.177." + std::to_string(200 + hub / 250) + "." + std::to_string(1 + hub % 250);
}

struct Latencies {
    std::mutex mutex;
    std::vector<double> healthy;
    uint64_t refused = 0;
    uint64_t timed_out = 0;
    uint64_t failed_other = 0;
};

void print_percentiles(const char* what, std::vector<double> values) {
    if (values.empty()) {
        std::printf("%s: no calls\n", what);
        return;
    }
    std::sort(values.begin(), values.end());
    auto at = [&](double q) {
        return values[std::min(values.size() - 1, static_cast<size_t>(q * values.size()))];
    };
    std::printf("%s: %zu calls, p50 %.3f ms, p99 %.3f ms, max %.3f ms\n", what, values.size(),
                at(0.5), at(0.99), values.back());
}

} // namespace

int main(int argc, char** argv) {
    size_t hubs = 64;
    double seconds = 10;
    uint32_t rate = 5000;
    std::string phase = "all";
    for (int i = 1; i + 1 < argc; i += 2) {
        if (std::strcmp(argv[i], "--hubs") == 0) hubs = std::stoul(argv[i + 1]);
        if (std::strcmp(argv[i], "--seconds") == 0) seconds = std::stod(argv[i + 1]);
        if (std::strcmp(argv[i], "--rate") == 0)
            rate = static_cast<uint32_t>(std::stoul(argv[i + 1]));
        if (std::strcmp(argv[i], "--phase") == 0) phase = argv[i + 1];
    }
    const auto runs = [&](const char* name) { return phase == "all" || phase == name; };
    const std::vector<std::string> hub_options = {
        "-s", "0:0", "-s", "4:1", "-r", std::to_string(rate), "-p", "20"};
    std::vector<std::unique_ptr<pelkqelta::bench::HubChild>> children;
    std::vector<std::string> hosts;
    for (size_t i = 0; i < hubs; ++i) {
        children.push_back(
            std::make_unique<pelkqelta::bench::HubChild>(QELTA_HUB_PROGRAM, address_of(i)));
        children.back()->start(hub_options);
        hosts.push_back(address_of(i));
    }
    std::printf("%zu hubs, 2 streams x %u samples/s each, %.0f s per measure\n", hubs, rate,
                seconds);

    double alone = 0;
    if (runs("alone") || runs("stream")) {
        HubCheck check;
        pelkqelta::Session session(hosts[0]);
        for (size_t s = 0; s < kStreams.size(); ++s) {
            session.on_samples(kStreams[s], [&, s](const pelkqelta::SampleBlock& block) {
                check_block(check.streams[s], session.connection(), block, rate);
            });
        }
        session.start_streaming();
        std::this_thread::sleep_for(1500ms);
        alone = cpu_percent_over(seconds,
                                 [](Clock::time_point end) { std::this_thread::sleep_until(end); });
        session.stop();
        std::printf("one Session alone streaming: %.3f %% of a core\n", alone);
    }

    if (runs("sequential")) {
        // The same hubs one Session after another, as a loop over hosts does without a Fleet.
        std::vector<std::unique_ptr<pelkqelta::Session>> sessions;
        auto began = Clock::now();
        for (const std::string& host : hosts) {
            sessions.push_back(std::make_unique<pelkqelta::Session>(host));
            sessions.back()->start_streaming();
        }
        const double start_ms = milliseconds_since(began);
        std::this_thread::sleep_for(1500ms);
        began = Clock::now();
        for (auto& session : sessions)
            session->stop();
        std::printf("sequential Sessions: open and start streaming %.1f ms, stop %.1f ms\n",
                    start_ms, milliseconds_since(began));
    }

    pelkqelta::ReconnectPolicy policy;
    policy.max_attempts = pelkqelta::ReconnectPolicy::kForever;
    policy.first_delay = 100ms;
    policy.max_delay = 1000ms;
    policy.heartbeat_interval = 1000ms;
    policy.turn_wait = 50ms;
    std::vector<HubCheck> checks(hubs);
    auto began = Clock::now();
    pelkqelta::Fleet fleet(hosts, policy);
    const double open_ms = milliseconds_since(began);
    for (size_t s = 0; s < kStreams.size(); ++s) {
        fleet.on_samples(kStreams[s], [&, s](size_t hub, const pelkqelta::SampleBlock& block) {
            check_block(checks[hub].streams[s], fleet[hub].connection(), block, rate);
        });
    }
    began = Clock::now();
    fleet.each([](pelkqelta::Session& session) { session.start_streaming(); });
    const double start_ms = milliseconds_since(began);
    std::printf("fleet: open %.1f ms, start streaming %.1f ms, together %.1f ms\n", open_ms,
                start_ms, open_ms + start_ms);
    std::this_thread::sleep_for(1500ms);

    double streaming = 0;
    if (runs("stream") || runs("calls")) {
        (void)fleet.figures();
        streaming = cpu_percent_over(
            seconds, [](Clock::time_point end) { std::this_thread::sleep_until(end); });
        const pelkqelta::FleetFigures figures = fleet.figures();
        std::printf("fleet streaming: %.2f %% of a core, %.3f %% per hub (%.2f x one alone), "
                    "%.0f samples/s\n",
                    streaming, streaming / static_cast<double>(hubs),
                    alone > 0 ? streaming / static_cast<double>(hubs) / alone : 0.0,
                    figures.samples_per_second);
    }

    if (runs("calls")) {
        // Each hub gets one call every 2.2 s, the calls spread evenly over that time.
        const auto apart = std::chrono::duration_cast<Clock::duration>(
            std::chrono::duration<double>(2.2 / static_cast<double>(hubs)));
        std::vector<double> latencies;
        const double with_calls = cpu_percent_over(seconds, [&](Clock::time_point end) {
            size_t hub = 0;
            for (auto next = Clock::now(); next < end; next += apart) {
                std::this_thread::sleep_until(next);
                const auto call = Clock::now();
                try {
                    (void)fleet[hub].config();
                } catch (const pelkqelta::Error&) {
                }
                latencies.push_back(milliseconds_since(call));
                hub = (hub + 1) % hubs;
            }
        });
        std::printf("fleet streaming with a call to each hub every 2.2 s: %.2f %% of a core "
                    "(streaming alone %.2f %%)\n",
                    with_calls, streaming);
        print_percentiles("  those calls", latencies);
    }

    if (runs("faults")) {
        const size_t faulty = std::max<size_t>(1, hubs / 16);
        Latencies latencies;
        std::atomic<size_t> next{0};
        std::atomic<bool> done{false};
        std::vector<std::atomic<bool>> unhealthy(hubs);
        const auto visit = [&] {
            while (!done) {
                const size_t hub = next++ % hubs;
                const auto call = Clock::now();
                try {
                    (void)fleet[hub].config();
                    const double ms = milliseconds_since(call);
                    if (!unhealthy[hub]) {
                        std::lock_guard<std::mutex> lock(latencies.mutex);
                        latencies.healthy.push_back(ms);
                    }
                } catch (const pelkqelta::TimeoutError&) {
                    std::lock_guard<std::mutex> lock(latencies.mutex);
                    ++latencies.timed_out;
                } catch (const pelkqelta::Error& error) {
                    std::lock_guard<std::mutex> lock(latencies.mutex);
                    if (error.kind() == pelkqelta::Error::Kind::closed) {
                        ++latencies.refused;
                    } else {
                        ++latencies.failed_other;
                    }
                }
            }
        };
        std::vector<std::thread> callers;
        for (int i = 0; i < 4; ++i)
            callers.emplace_back(visit);
        const auto quarter =
            std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds / 4));
        std::this_thread::sleep_for(quarter);
        for (size_t i = 0; i < faulty; ++i) {
            unhealthy[i] = true;
            unhealthy[faulty + i] = true;
            children[i]->stop();            // killed
            children[faulty + i]->freeze(); // frozen
        }
        std::this_thread::sleep_for(2 * quarter);
        for (size_t i = 0; i < faulty; ++i) {
            children[i]->start(hub_options);
            children[faulty + i]->thaw();
        }
        std::this_thread::sleep_for(quarter);
        done = true;
        for (std::thread& caller : callers)
            caller.join();
        std::printf("four callers visiting every hub, %zu killed and %zu frozen for %.1f s:\n",
                    faulty, faulty, seconds / 2);
        print_percentiles("  healthy hubs", latencies.healthy);
        std::printf("  refused at once (hub known lost) %llu, timed out %llu, other failures "
                    "%llu\n",
                    static_cast<unsigned long long>(latencies.refused),
                    static_cast<unsigned long long>(latencies.timed_out),
                    static_cast<unsigned long long>(latencies.failed_other));
        std::this_thread::sleep_for(3s); // the restarted hubs are taken up again
    }

    const pelkqelta::FleetFigures figures = fleet.figures();
    began = Clock::now();
    (void)fleet.stop();
    const double stop_ms = milliseconds_since(began);
    uint64_t wrong = 0;
    uint64_t samples = 0;
    for (const HubCheck& check : checks) {
        for (const StreamCheck& stream : check.streams) {
            wrong += stream.wrong;
            samples += stream.samples;
        }
    }
    std::printf("fleet: %llu samples, %llu blocks out of place, %llu losses, %llu reconnects, "
                "%zu of %zu connected at the end\n",
                static_cast<unsigned long long>(samples), static_cast<unsigned long long>(wrong),
                static_cast<unsigned long long>(figures.losses),
                static_cast<unsigned long long>(figures.reconnects), figures.connected, hubs);
    std::printf("fleet: stop %.1f ms\n", stop_ms);
    return wrong == 0 ? 0 : 1;
}
