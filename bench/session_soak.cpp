// A Session left streaming for a long time against a qelta-hub that is restarted, frozen,
// slowed and made to drop connections on a schedule, while two other threads call in.
//
//   session_soak [--minutes N] [--address A] [--cycle SECONDS]
//
// The schedule repeats every 300 s; --cycle shortens it (proportionally) for a quick trial.
// Prints every connection event as it happens, then the process's CPU time, the calls'
// latencies by outcome, and for each connection whether every stream's samples arrived
// complete (from the connection's first sample on, with nothing missing) and in order: each
// sample is compared with the hub's signal for its position in its connection.
#include "bench_figures.h"
#include "hub_child.h"
#include "sample_signal.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <pelkqelta.hpp>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
using pelkqelta::ConnectionEvent;
using pelkqelta::ConnectionState;
using pelkqelta::LossCause;
using pelkqelta::SampleBlock;
using pelkqelta::StreamId;
using pelkqelta::bench::cpu_seconds;

// Samples per second, given to the hub as its -r option and to signal_value as well, so the
// expected signal is computed at the rate the hub sends.
constexpr uint32_t kRate = 1000;
// The order matters: a stream's position here is also its index in ConnectionRecord::streams. The
// same pairs appear as the hub's -s options in main.
const StreamId kStreams[2] = {StreamId(0, 0), StreamId(4, 1)};
const Clock::time_point kStart = Clock::now();

double seconds_since_start() {
    return std::chrono::duration<double>(Clock::now() - kStart).count();
}

// What one connection delivered on one stream. Written by the callables only, which run one
// at a time in the session's turn; read after the session has stopped.
struct StreamRecord {
    // Doubles as the position in the signal that the next sample is compared with.
    uint64_t samples = 0;
    // Samples with at least one differing word, not differing words.
    uint64_t mismatches = 0;
};
struct ConnectionRecord {
    StreamRecord streams[2];
};

// Checks content and order together by counting samples per connection and stream. The map has no
// lock because it is read only once the session has stopped; the total is atomic because main
// prints it while samples still arrive.
class SampleCheck {
  public:
    // The callable for stream `which`: compares every sample with the signal at its position
    // in the current connection.
    auto callable(pelkqelta::Session& session, int which) {
        // Holds this object and the session by reference, so both must outlive the last block
        // delivered.
        return [this, &session, which](const SampleBlock& block) {
            // The first block of a new connection creates a zeroed record here, which restarts the
            // expected signal at position 0. A connection that delivers no samples gets no record.
            StreamRecord& record = connections_[session.connection()].streams[which];
            const StreamId id = block.stream();
            for (uint32_t n = 0; n < block.count(); ++n) {
                // The position is the number of samples received so far, so one gap shifts
                // everything after it: if sample 500 is lost, sample 501 is compared with the
                // signal at 500. At 1000 samples/s the 32-bit position lasts about 49 days of one
                // connection.
                const auto t = static_cast<uint32_t>(record.samples++);
                for (int w = 0; w < block.words_per_sample(); ++w) {
                    if (block.f32(n, w) != pelkqelta::hub::signal_value(id.kind(), id.index(), t,
                                                                        static_cast<uint32_t>(w),
                                                                        kRate)) {
                        ++record.mismatches;
                        // Leaves only the loop over words, so a sample counts as one mismatch
                        // however many of its words differ.
                        break;
                    }
                }
            }
            total_ += block.count();
        };
    }
    uint64_t total() const { return total_.load(); }
    const std::map<uint64_t, ConnectionRecord>& connections() const { return connections_; }

  private:
    std::map<uint64_t, ConnectionRecord> connections_;
    std::atomic<uint64_t> total_{0};
};

// Latencies of the other threads' calls, by outcome.
class CallLog {
  public:
    // Called from both caller threads, hence the lock.
    void add(const std::string& outcome, double milliseconds) {
        std::lock_guard<std::mutex> lock(mutex_);
        by_outcome_[outcome].push_back(milliseconds);
    }
    void print() {
        std::lock_guard<std::mutex> lock(mutex_);
        for (auto& entry : by_outcome_) {
            const std::string& outcome = entry.first;
            std::vector<double>& values = entry.second;
            std::sort(values.begin(), values.end());
            // Picks a sorted value by rank: of 10 values, 0.5 gives index 5 and 0.99 gives index
            // 9. The clamp keeps the index in range, and the list is never empty because add()
            // creates an entry only to push into it.
            auto at = [&values](double q) {
                return values[std::min(values.size() - 1, static_cast<size_t>(q * values.size()))];
            };
            std::printf("calls %-8s %7zu  p50 %8.2f ms  p99 %8.2f ms  max %8.2f ms\n",
                        outcome.c_str(), values.size(), at(0.5), at(0.99), values.back());
        }
    }

  private:
    std::mutex mutex_;
    std::map<std::string, std::vector<double>> by_outcome_;
};

struct Phase {
    double at;        // seconds into the cycle
    const char* what; // printed
    int action;       // 0 start with options, 1 freeze, 2 thaw
    std::vector<std::string> options;
};

} // namespace

int main(int argc, char** argv) {
    double minutes = 31;
    std::string address = "127.132.0.1";
    double cycle_seconds = 300;
    // Options are read as name and value pairs; unknown names are skipped with their value, and a
    // last name without a value is ignored.
    for (int i = 1; i + 1 < argc; i += 2) {
        if (std::strcmp(argv[i], "--minutes") == 0) minutes = std::stod(argv[i + 1]);
        if (std::strcmp(argv[i], "--address") == 0) address = argv[i + 1];
        if (std::strcmp(argv[i], "--cycle") == 0) cycle_seconds = std::stod(argv[i + 1]);
    }
    const std::vector<std::string> streaming = {
        "-s", "0:0", "-s", "4:1", "-r", std::to_string(kRate), "-p", "20"};
    // Every restart keeps the same streams and rate, which the sample check relies on; only the
    // extra options differ.
    auto with = [&](std::vector<std::string> extra) {
        std::vector<std::string> all = streaming;
        all.insert(all.end(), extra.begin(), extra.end());
        return all;
    };
    // One cycle of five minutes, repeated.
    const std::vector<Phase> cycle = {
        {0, "hub started", 0, with({})},
        {60, "hub restarted", 0, with({})},
        {120, "hub frozen (SIGSTOP)", 1, {}},
        {132, "hub thawed (SIGCONT)", 2, {}},
        {180, "hub restarted slow (--delay 400)", 0, with({"--delay", "400"})},
        {240, "hub restarted dropping every connection after 2000 frames", 0,
         with({"--close-after", "2000"})},
        {280, "hub restarted dropping every connection after 5 frames", 0,
         with({"--close-after", "5"})},
    };
    // Phase times are written for a 300 s cycle: with --cycle 30 the scale is 0.1 and the freeze
    // at 120 falls due at 12 s. The pauses and the reconnect policy below are not scaled.
    const double scale = cycle_seconds / 300;

    pelkqelta::bench::HubChild hub(QELTA_HUB_PROGRAM, address);
    hub.start(cycle[0].options);
    std::printf("%9.3f s  %s\n", seconds_since_start(), cycle[0].what);

    // Guards the counts while events arrive; main reads them without it, after the session has
    // stopped.
    std::mutex events_mutex;
    std::map<std::string, int> event_counts;
    SampleCheck check; // before the session, whose thread uses it until it ends
    pelkqelta::ReconnectPolicy policy;
    policy.first_delay = 100ms;
    policy.max_delay = 2000ms;
    policy.max_attempts = 100000;
    policy.stable_after = 5000ms;
    policy.heartbeat_interval = 1000ms;
    // The full-length freeze lasts 12 s, well past this timeout. A short --cycle changes that: at
    // 30 s the freeze lasts only 1.2 s.
    policy.heartbeat_timeout = 2000ms;
    pelkqelta::Session session(address, policy, [&](const ConnectionEvent& event) {
        std::lock_guard<std::mutex> lock(events_mutex);
        ++event_counts[state_name(event.state)];
        std::printf("%9.3f s  event %s attempt %d connection %llu%s%s%s%s\n", seconds_since_start(),
                    state_name(event.state), event.attempt,
                    static_cast<unsigned long long>(event.connection),
                    event.cause == LossCause::none ? "" : " cause ",
                    event.cause == LossCause::none ? "" : cause_name(event.cause),
                    event.reason.empty() ? "" : ": ", event.reason.c_str());
        std::fflush(stdout);
    });
    // Registered before streaming starts, because the check takes the first sample it sees on a
    // connection as position 0.
    for (int i = 0; i < 2; ++i)
        session.on_samples(kStreams[i], check.callable(session, i));
    session.start_streaming();

    std::atomic<bool> done{false};
    CallLog calls;
    auto caller = [&](int which) {
        int n = 0;
        while (!done) {
            // Waits 20 to 199 ms in a fixed, uneven pattern: for n = 5 and which = 0, 185 % 180
            // gives 5, so 25 ms. The two threads start 11 ms apart.
            std::this_thread::sleep_for(
                std::chrono::milliseconds(20 + (n * 37 + which * 11) % 180));
            const auto began = Clock::now();
            std::string outcome = "ok";
            try {
                // Each thread alternates between the two calls, and at equal n the threads make
                // opposite ones.
                if ((n + which) % 2 == 0) {
                    (void)session.config();
                } else {
                    (void)session.loss_stats();
                }
            } catch (const pelkqelta::Error& error) {
                // Indexed by the numeric value of the error's kind, so the names must follow the
                // order of the library's enumeration and cover all of it.
                static const char* const kinds[] = {"open", "timeout", "failure", "closed",
                                                    "misuse"};
                outcome = kinds[static_cast<int>(error.kind())];
            }
            // Failed calls are logged too, so the time a call took to fail shows under its own
            // outcome.
            calls.add(outcome,
                      std::chrono::duration<double, std::milli>(Clock::now() - began).count());
            ++n;
        }
    };
    std::thread first(caller, 0);
    std::thread second(caller, 1);

    const double cpu_before = cpu_seconds();
    const double wall_before = seconds_since_start();
    const double end = minutes * 60;
    // Phase 0 was carried out before the loop, when the hub was first started.
    size_t next = 1;
    double cycle_start = 0;
    while (seconds_since_start() < end) {
        const Phase& phase = cycle[next];
        const double at = cycle_start + phase.at * scale;
        // Sleeps in short steps up to the phase or the end of the run, whichever comes first; if
        // the end comes first, the phase is not carried out.
        while (seconds_since_start() < std::min(at, end))
            std::this_thread::sleep_for(50ms);
        if (seconds_since_start() >= end) break;
        if (phase.action == 0) {
            hub.stop();
            // Leaves a second with no hub at all, so the session meets an absent hub as well as a
            // lost connection.
            std::this_thread::sleep_for(1s);
            hub.start(phase.options);
        } else if (phase.action == 1) {
            hub.freeze();
        } else {
            hub.thaw();
        }
        std::printf("%9.3f s  %s (samples so far %llu)\n", seconds_since_start(), phase.what,
                    static_cast<unsigned long long>(check.total()));
        std::fflush(stdout);
        if (++next == cycle.size()) {
            next = 0;
            // Advances by the nominal cycle length, so time spent restarting the hub does not add
            // up: the second cycle's freeze is due at 300 + 120 = 420 s. A phase that is already
            // overdue runs at once.
            cycle_start += cycle_seconds;
        }
    }
    // The callers finish their current call and are joined before stop(), so none of their calls
    // meets a session stopped by main.
    done = true;
    first.join();
    second.join();
    const auto stop_began = Clock::now();
    session.stop();
    const double stop_ms =
        std::chrono::duration<double, std::milli>(Clock::now() - stop_began).count();
    // Covers the same span as the wall time below, stop() included; 18.6 s of CPU over 1860 s
    // would print as 1 %.
    const double cpu = cpu_seconds() - cpu_before;
    const double wall = seconds_since_start() - wall_before;

    std::printf("\nran %.1f s; CPU of this process (session thread, two callers, main) %.2f s "
                "= %.3f %% of a core; stop() took %.2f ms\n",
                wall, cpu, 100 * cpu / wall, stop_ms);
    for (const auto& [name, count] : event_counts)
        std::printf("events %-12s %d\n", name.c_str(), count);
    calls.print();
    uint64_t bad = 0;
    uint64_t samples = 0;
    // Runs in order of connection number. Connections without samples are not listed, nor counted
    // in the summary.
    for (const auto& [ordinal, record] : check.connections()) {
        std::printf("connection %4llu:", static_cast<unsigned long long>(ordinal));
        for (int i = 0; i < 2; ++i) {
            const StreamRecord& s = record.streams[i];
            std::printf("  %d:%d %8llu samples %llu out of place", kStreams[i].kind(),
                        kStreams[i].index(), static_cast<unsigned long long>(s.samples),
                        static_cast<unsigned long long>(s.mismatches));
            bad += s.mismatches;
            samples += s.samples;
        }
        std::printf("\n");
    }
    std::printf("%llu samples on %zu connections; %llu out of place: %s\n",
                static_cast<unsigned long long>(samples), check.connections().size(),
                static_cast<unsigned long long>(bad),
                bad == 0 ? "every connection complete and in order" : "NOT complete and in order");
    // The exit status depends on misplaced samples alone; failed calls and lost connections are
    // expected here and only reported.
    return bad == 0 ? 0 : 1;
}
