/**
 * @file pelkqelta/fleet.hpp
 * @brief pelkqelta::Fleet: many hubs from one process, each on a Session of its own, started,
 *        called and stopped in parallel, with one event stream and figures per hub.
 */
#ifndef PELKQELTA_FLEET_HPP
#define PELKQELTA_FLEET_HPP

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <pelkqelta/session.hpp>
#include <stdexcept>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

namespace pelkqelta {

/// One hub's figures in a Fleet (see Fleet::figures()).
struct HubFigures {
    std::string host;        ///< The hub's address.
    bool running = false;    ///< Whether its session still runs (see Session::running()).
    bool connected = false;  ///< Whether it has a connection now (see Session::connected()).
    uint64_t connection = 0; ///< The ordinal of its current (or last) connection, 0 before one.
    /// Samples delivered to the fleet's callables (Fleet::on_samples) since the fleet started.
    uint64_t samples = 0;
    /// Samples per second since the previous figures() (or the start).
    double samples_per_second = 0;
    /// Connections lost: each is a gap in its samples, from the last sample before the loss to
    /// the first on the next connection.
    uint64_t losses = 0;
    uint64_t reconnects = 0; ///< Connections a reconnect moved in.
    /// Gaps within a connection in the streams of the fleet's callables: packets that came
    /// after the hub's sequence numbers or timestamps skipped (see SampleBlock::Timing), since
    /// the fleet started. A lost connection is not one of them (see losses).
    uint64_t gaps = 0;
    uint64_t gap_samples = 0;  ///< Samples missing in those gaps, by the hub's timestamps.
    uint64_t lost_packets = 0; ///< Sequence numbers skipped in those gaps.
};

/// The figures of every hub of a Fleet, in the order of its hosts, and their totals.
struct FleetFigures {
    std::vector<HubFigures> hubs;  ///< One per hub.
    size_t running = 0;            ///< Sessions still running.
    size_t connected = 0;          ///< Hubs with a connection now.
    uint64_t samples = 0;          ///< Sum of the hubs' samples.
    double samples_per_second = 0; ///< Sum of the hubs' samples per second.
    uint64_t losses = 0;           ///< Sum of the hubs' losses.
    uint64_t reconnects = 0;       ///< Sum of the hubs' reconnects.
    uint64_t gaps = 0;             ///< Sum of the hubs' gaps.
    uint64_t gap_samples = 0;      ///< Sum of the hubs' samples missing in gaps.
    uint64_t lost_packets = 0;     ///< Sum of the hubs' skipped sequence numbers.
};

/**
 * @brief Many hubs from one process: a Session per hub, made, called and stopped in parallel.
 *
 * The constructor opens every hub at the same time, on up to kWorkers threads, so that 64 hubs
 * take about as long as the slowest one; stop() (and the destructor) asks every session to end
 * first and then waits for them, so the sessions' last waits on their sockets overlap. each()
 * runs a function on every session at the same time, so that starting 256 hubs streaming costs
 * one round trip, not 256. With ReconnectPolicy::wait_for_hub the fleet starts before its hubs
 * do; each session reports reconnecting until its hub is in.
 *
 * Events: every session's ConnectionEvent goes to the one `on_state` callback, labelled by its
 * host (ConnectionEvent::host). The callback runs on the reporting session's thread in its
 * turn, one at a time across the fleet (a mutex), so it needs no locking of its own; it may make
 * calls of the session it was called for, not of the others (see Session).
 *
 * Samples: on_samples() registers a copy of one callable on every session, called as
 * callable(hub, block) with the hub's index (its place in hosts()). The copies run on the
 * sessions' threads at the same time: what they share must be safe for that (an atomic, a
 * mutex, or one slot per hub). The fleet counts the samples per hub for figures(), and the
 * gaps each stream's timeline finds in them (a block's Timing says so).
 *
 * Each Session stays reachable with operator[] and at() for calls the fleet does not make for
 * all; every rule of Session applies to it. A Fleet is not copied or moved.
 */
class Fleet {
  public:
    /// Most threads used to open, call and stop the hubs at once.
    static constexpr size_t kWorkers = 64;

    /// Opens a Session for each of `hosts` (in parallel) with `policy`, each reporting to
    /// `on_state`. Throws std::invalid_argument for an empty or repeated host or a bad policy;
    /// when a hub cannot be opened (without wait_for_hub), stops the others and throws the
    /// first failure (an OpenError naming its host).
    explicit Fleet(std::vector<std::string> hosts, ReconnectPolicy policy = {},
                   std::function<void(const ConnectionEvent&)> on_state = {})
        : hosts_(std::move(hosts)), shared_(std::make_shared<Shared>()) {
        check_hosts();
        policy.check();
        shared_->on_state = std::move(on_state);
        shared_->hubs = std::vector<Counters>(hosts_.size());
        shared_->counted_at = Clock::now();
        sessions_.resize(hosts_.size());
        std::vector<std::exception_ptr> failures = run_each([&](size_t hub) {
            std::shared_ptr<Shared> shared = shared_;
            sessions_[hub] = std::make_unique<Session>(
                hosts_[hub], policy,
                [shared, hub](const ConnectionEvent& event) { shared->report(hub, event); });
        });
        for (const std::exception_ptr& failure : failures) {
            if (!failure) continue;
            stop();
            std::rethrow_exception(failure);
        }
    }
    /// Stops every session (see stop()); exceptions of callables are dropped.
    ~Fleet() { stop(); }
    Fleet(const Fleet&) = delete;
    Fleet& operator=(const Fleet&) = delete;

    /// The hosts, in the order given.
    [[nodiscard]] const std::vector<std::string>& hosts() const noexcept { return hosts_; }
    /// The number of hubs.
    [[nodiscard]] size_t size() const noexcept { return hosts_.size(); }
    /// The session of hub `hub` (its index in hosts()).
    [[nodiscard]] Session& operator[](size_t hub) { return *sessions_.at(hub); }
    /// The session of `host`; throws std::out_of_range when it is not one of the fleet's.
    [[nodiscard]] Session& at(const std::string& host) {
        const auto found = std::find(hosts_.begin(), hosts_.end(), host);
        if (found == hosts_.end()) throw std::out_of_range("fleet: no hub " + host);
        return *sessions_[static_cast<size_t>(found - hosts_.begin())];
    }

    /// Runs `f(session)` on every hub at the same time and waits for all. Returns per hub (in
    /// the order of hosts()) what it threw, null where it returned: the Errors name their hub.
    template <class F>
    std::vector<std::exception_ptr> each(F f) {
        return run_each([&](size_t hub) { f(*sessions_[hub]); });
    }

    /// Registers a copy of `callable` for `stream` on every session (see the class); rethrows
    /// the first failure (the others are registered).
    template <class F>
    void on_samples(StreamId stream, const F& callable) {
        static_assert(std::is_invocable_v<F&, size_t, const SampleBlock&>,
                      "a fleet's sample callable is called as callable(hub, block)");
        // In parallel: a session's first call after a quiet spell waits up to a poll slice.
        const std::vector<std::exception_ptr> failures = run_each([&](size_t hub) {
            sessions_[hub]->on_samples(
                stream, [shared = shared_, hub, f = callable](const SampleBlock& block) mutable {
                    Counters& counters = shared->hubs[hub];
                    counters.samples.fetch_add(block.count(), std::memory_order_relaxed);
                    if (block.timed()) {
                        const SampleBlock::Timing& timing = block.timing();
                        if (timing.gap_samples != 0 || timing.lost_packets != 0)
                            counters.count_gap(timing);
                    }
                    f(hub, block);
                });
        });
        for (const std::exception_ptr& failure : failures) {
            if (failure) std::rethrow_exception(failure);
        }
    }

    /// The figures of every hub and their totals; samples per second are counted since the
    /// previous call (or the start).
    [[nodiscard]] FleetFigures figures() {
        std::lock_guard<std::mutex> lock(shared_->figures_mutex);
        const Clock::time_point now = Clock::now();
        const double seconds = std::chrono::duration<double>(now - shared_->counted_at).count();
        shared_->counted_at = now;
        FleetFigures out;
        out.hubs.reserve(hosts_.size());
        for (size_t hub = 0; hub < hosts_.size(); ++hub) {
            Counters& counters = shared_->hubs[hub];
            HubFigures figures;
            figures.host = hosts_[hub];
            if (sessions_[hub]) {
                figures.running = sessions_[hub]->running();
                figures.connected = sessions_[hub]->connected();
                figures.connection = sessions_[hub]->connection();
            }
            figures.samples = counters.samples.load(std::memory_order_relaxed);
            figures.samples_per_second =
                seconds > 0 ? static_cast<double>(figures.samples - counters.counted) / seconds
                            : 0.0;
            counters.counted = figures.samples;
            figures.losses = counters.losses.load();
            figures.reconnects = counters.reconnects.load();
            figures.gaps = counters.gaps.load(std::memory_order_relaxed);
            figures.gap_samples = counters.gap_samples.load(std::memory_order_relaxed);
            figures.lost_packets = counters.lost_packets.load(std::memory_order_relaxed);
            out.running += figures.running ? 1 : 0;
            out.connected += figures.connected ? 1 : 0;
            out.samples += figures.samples;
            out.samples_per_second += figures.samples_per_second;
            out.losses += figures.losses;
            out.reconnects += figures.reconnects;
            out.gaps += figures.gaps;
            out.gap_samples += figures.gap_samples;
            out.lost_packets += figures.lost_packets;
            out.hubs.push_back(std::move(figures));
        }
        return out;
    }

    /// Stops every session: first asks each to end, then waits for them on up to kWorkers
    /// threads. Returns per hub what its stop() rethrew (a callable's exception that ended its
    /// session), null elsewhere; a second stop() returns nulls. Not for use inside a turn of
    /// one of the fleet's sessions.
    std::vector<std::exception_ptr> stop() {
        for (const std::unique_ptr<Session>& session : sessions_) {
            if (session) session->core_->request_stop();
        }
        return run_each([&](size_t hub) {
            if (sessions_[hub]) sessions_[hub]->stop();
        });
    }

  private:
    using Clock = std::chrono::steady_clock;

    struct Counters {
        std::atomic<uint64_t> samples{0};
        std::atomic<uint64_t> losses{0};
        std::atomic<uint64_t> reconnects{0};
        std::atomic<uint64_t> gaps{0};
        std::atomic<uint64_t> gap_samples{0};
        std::atomic<uint64_t> lost_packets{0};
        uint64_t counted = 0; // samples at the previous figures(), guarded by figures_mutex

        void count_gap(const SampleBlock::Timing& timing) noexcept {
            gaps.fetch_add(1, std::memory_order_relaxed);
            gap_samples.fetch_add(timing.gap_samples, std::memory_order_relaxed);
            lost_packets.fetch_add(timing.lost_packets, std::memory_order_relaxed);
        }
    };

    // What the sessions' callables and callbacks use; shared with them so that a session's
    // thread that ends on its own after stop() never refers to a destroyed fleet.
    struct Shared {
        std::function<void(const ConnectionEvent&)> on_state;
        std::mutex events_mutex; // one event callback at a time across the fleet
        std::vector<Counters> hubs;
        std::mutex figures_mutex;
        Clock::time_point counted_at;

        void report(size_t hub, const ConnectionEvent& event) {
            if (event.state == ConnectionState::lost) hubs[hub].losses.fetch_add(1);
            if (event.state == ConnectionState::reconnected) hubs[hub].reconnects.fetch_add(1);
            if (!on_state) return;
            std::lock_guard<std::mutex> lock(events_mutex);
            on_state(event);
        }
    };

    void check_hosts() const {
        for (size_t i = 0; i < hosts_.size(); ++i) {
            if (hosts_[i].empty())
                throw std::invalid_argument("fleet: host " + std::to_string(i) + " is empty");
            if (std::find(hosts_.begin(), hosts_.begin() + static_cast<std::ptrdiff_t>(i),
                          hosts_[i]) != hosts_.begin() + static_cast<std::ptrdiff_t>(i)) {
                throw std::invalid_argument("fleet: host " + hosts_[i] + " is given twice");
            }
        }
    }

    // Runs `f(hub)` for every hub on up to kWorkers threads, each taking the next hub in turn;
    // returns what each threw.
    template <class F>
    std::vector<std::exception_ptr> run_each(F&& f) {
        const size_t count = hosts_.size();
        std::vector<std::exception_ptr> failures(count);
        std::atomic<size_t> next{0};
        const auto work = [&] {
            for (size_t hub = next++; hub < count; hub = next++) {
                try {
                    f(hub);
                } catch (...) {
                    failures[hub] = std::current_exception();
                }
            }
        };
        std::vector<std::thread> workers;
        const size_t threads = std::min(count, kWorkers);
        workers.reserve(threads);
        for (size_t i = 1; i < threads; ++i)
            workers.emplace_back(work);
        work();
        for (std::thread& worker : workers)
            worker.join();
        return failures;
    }

    std::vector<std::string> hosts_;
    std::shared_ptr<Shared> shared_;
    std::vector<std::unique_ptr<Session>> sessions_;
};

} // namespace pelkqelta

#endif // PELKQELTA_FLEET_HPP
