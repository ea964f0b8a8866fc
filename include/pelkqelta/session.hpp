/**
 * @file pelkqelta/session.hpp
 * @brief pelkqelta::Session: a hub on a thread of its own, with reconnect.
 */
#ifndef PELKQELTA_SESSION_HPP
#define PELKQELTA_SESSION_HPP

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <functional>
#include <mutex>
#include <pelkqelta/hub.hpp>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>

namespace pelkqelta {

/// The states a Session reports through its state callback.
enum class ConnectionState {
    connected,    ///< The session's thread has started with the connection made by the constructor.
    lost,         ///< The connection failed; the reason is the failure's text.
    reconnecting, ///< Attempt `attempt` begins after its delay; the reason is the previous failure.
    reconnected,  ///< Attempt `attempt` succeeded: callables, selection and streaming restored.
    stopped,      ///< The session's thread ends; the reason says why. Reported exactly once.
};

/// One report of a Session's state callback.
struct ConnectionEvent {
    ConnectionState state; ///< The new state.
    std::string reason;    ///< Why: the failure's text for lost, reconnecting and stopped.
    int attempt = 0;       ///< The reconnect attempt (1..) for reconnecting and reconnected.
};

/// How a Session reconnects after losing its connection.
struct ReconnectPolicy {
    bool enabled = true; ///< False: a lost connection stops the session.
    /// Delay before the first attempt; each further delay doubles, up to max_delay.
    std::chrono::milliseconds first_delay{100};
    std::chrono::milliseconds max_delay{2000}; ///< Upper bound of the delay between attempts.
    int max_attempts = 10; ///< Attempts after one loss; after the last failed one: stopped.
};

/// Helpers of the interface's implementation; not for applications.
namespace detail {
/// The Session whose lock this thread holds (its own thread, or a caller inside a call).
inline const void*& session_held_by_this_thread() noexcept {
    thread_local const void* session = nullptr;
    return session;
}
} // namespace detail

/**
 * @brief A Hub on a thread of its own: the thread polls and runs the sample callables, every
 *        other thread may make every get and set call, and a lost connection is reopened.
 *
 * One mutex serialises the thread's polling with the calls of other threads. The thread polls
 * in slices of kPollSlice and steps aside between slices while another thread waits for its
 * turn, so a call from another thread waits a few milliseconds at most before it runs.
 *
 * Sample callables run with the session's lock held, never two at a time: on the session's
 * thread, or, for packets that arrive while another thread's get or set waits for its answer,
 * on that thread inside that call. A callable's exception thrown on the session's thread ends
 * the session (stop() rethrows it); one thrown inside another thread's call is rethrown by that
 * call. Inside a callable, on_samples() and clear_samples() of the same session are allowed,
 * stop() asks the thread to end without waiting for it, and every other call of the same
 * session throws an Error of kind misuse; the Session must not be destroyed there.
 *
 * Reconnect: when a poll fails (the hub closed the connection, a receive failed, a frame could
 * not be handled), the session closes the connection and reports lost with the library's text.
 * With reconnect off it then stops. Otherwise it makes up to max_attempts attempts, each after
 * a delay that starts at first_delay and doubles up to max_delay, reporting reconnecting before
 * each; an attempt reopens the host, registers every callable again, sends the last
 * acknowledged channel selection and starts streaming if it was on (Hub::reconnect), then
 * reports reconnected. After the last failed attempt it stops. The state callback runs on the
 * session's thread with the lock held; it may make calls of the session (except while a
 * callable runs, see above). Calls from other threads while the connection is down throw an
 * Error of kind closed at once; nothing is retried behind the caller's back.
 *
 * Callables and the state callback run until stop() or the destructor has joined the thread:
 * whatever they refer to must outlive that (declare it before the Session).
 */
class Session {
  public:
    /// Longest time one poll of the session's thread holds the lock.
    static constexpr std::chrono::milliseconds kPollSlice{2};

    /// Opens `host` (throws OpenError) and starts the session's thread, which reports connected
    /// first. `on_state`, if given, receives every ConnectionEvent.
    explicit Session(const std::string& host, ReconnectPolicy policy = {},
                     std::function<void(const ConnectionEvent&)> on_state = {})
        : hub_(host), policy_(policy), on_state_(std::move(on_state)) {
        thread_ = std::thread([this] { run(); });
    }
    /// Stops the thread and joins it, then closes the connection. A callable's exception that
    /// ended the session is dropped here; call stop() first to receive it.
    ~Session() {
        try {
            stop();
        } catch (...) {
        }
    }
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    /// Registers `callable` for `stream` (see Hub::on_samples); it survives reconnects.
    template <class F>
    void on_samples(StreamId stream, F&& callable) {
        with_hub([&](Hub& hub) { hub.on_samples(stream, std::forward<F>(callable)); });
    }
    /// Unregisters the callable of `stream`.
    void clear_samples(StreamId stream) {
        with_hub([&](Hub& hub) { hub.clear_samples(stream); });
    }

    /// Hub::device_info, serialised with the session's thread.
    std::array<uint8_t, 92> device_info() {
        return with_hub([](Hub& hub) { return hub.device_info(); });
    }
    /// Hub::config, serialised with the session's thread.
    Config config() {
        return with_hub([](Hub& hub) { return hub.config(); });
    }
    /// Hub::set(const Config&), serialised with the session's thread.
    void set(const Config& config) {
        with_hub([&](Hub& hub) { hub.set(config); });
    }
    /// Hub::dsp_parameters, serialised with the session's thread.
    DspParameters dsp_parameters() {
        return with_hub([](Hub& hub) { return hub.dsp_parameters(); });
    }
    /// Hub::set(const DspParameters&), serialised with the session's thread.
    void set(const DspParameters& parameters) {
        with_hub([&](Hub& hub) { hub.set(parameters); });
    }
    /// Hub::filterblock_settings, serialised with the session's thread.
    FilterblockSettings filterblock_settings() {
        return with_hub([](Hub& hub) { return hub.filterblock_settings(); });
    }
    /// Hub::set(const FilterblockSettings&), serialised with the session's thread.
    void set(const FilterblockSettings& settings) {
        with_hub([&](Hub& hub) { hub.set(settings); });
    }
    /// Hub::select_channels; the selection is sent again after a reconnect.
    void select_channels(const ChannelSelection& selection) {
        with_hub([&](Hub& hub) { hub.select_channels(selection); });
    }
    /// Hub::sensor_control, serialised with the session's thread.
    void sensor_control(const SensorControl& control) {
        with_hub([&](Hub& hub) { hub.sensor_control(control); });
    }
    /// Hub::sensor_info, serialised with the session's thread.
    SensorInfo sensor_info() {
        return with_hub([](Hub& hub) { return hub.sensor_info(); });
    }
    /// Hub::loss_stats, serialised with the session's thread.
    LossStats loss_stats() {
        return with_hub([](Hub& hub) { return hub.loss_stats(); });
    }
    /// Hub::heartbeat, serialised with the session's thread.
    void heartbeat() {
        with_hub([](Hub& hub) { hub.heartbeat(); });
    }
    /// Hub::start_streaming; streaming is started again after a reconnect.
    void start_streaming() {
        with_hub([](Hub& hub) { hub.start_streaming(); });
    }
    /// Hub::stop_streaming, serialised with the session's thread.
    void stop_streaming() {
        with_hub([](Hub& hub) { hub.stop_streaming(); });
    }
    /// Hub::jump_to_bootloader, serialised with the session's thread.
    void jump_to_bootloader() {
        with_hub([](Hub& hub) { hub.jump_to_bootloader(); });
    }

    /// Runs `f(hub)` under the session's lock and returns its result. The Hub reference is
    /// valid only during the call; callables registered through it survive reconnects too.
    template <class F>
    auto with_hub(F&& f) -> decltype(std::forward<F>(f)(std::declval<Hub&>())) {
        Turn turn(*this);
        return std::forward<F>(f)(hub_);
    }

    /// False once the session's thread has ended or is ending (stop(), reconnect off,
    /// attempts exhausted, a callable's exception).
    bool running() const noexcept { return running_.load(); }

    /// Ends the session's thread and waits for it, then rethrows the callable's exception
    /// that ended it, if any (once). Called from a callable or the state callback, it only asks
    /// the thread to end. Stopping a stopped session does nothing.
    void stop() {
        {
            Turn turn(*this);
            stop_requested_ = true;
        }
        turns_.notify_all();
        if (detail::session_held_by_this_thread() == this) return;
        std::lock_guard<std::mutex> joining(join_mutex_);
        if (thread_.joinable()) thread_.join();
        if (failure_) std::rethrow_exception(std::exchange(failure_, nullptr));
    }

  private:
    // The session's lock for one call: taken unless this thread holds it already (the session's
    // thread, or a callable inside another thread's call). While a caller waits for it, the
    // session's thread stays out of the way.
    class Turn {
      public:
        explicit Turn(Session& session) : session_(session) {
            previous_ = detail::session_held_by_this_thread();
            if (previous_ == &session_) return;
            session_.waiting_.fetch_add(1);
            lock_ = std::unique_lock<std::mutex>(session_.mutex_);
            session_.waiting_.fetch_sub(1);
            detail::session_held_by_this_thread() = &session_;
        }
        ~Turn() {
            if (!lock_.owns_lock()) return;
            detail::session_held_by_this_thread() = previous_;
            lock_.unlock();
            session_.turns_.notify_all();
        }
        Turn(const Turn&) = delete;
        Turn& operator=(const Turn&) = delete;

      private:
        Session& session_;
        std::unique_lock<std::mutex> lock_;
        const void* previous_ = nullptr;
    };

    // The session's thread: poll in slices, recover from failures, report every change.
    void run() {
        detail::session_held_by_this_thread() = this;
        std::unique_lock<std::mutex> lock(mutex_);
        report({ConnectionState::connected, std::string(), 0});
        std::string end_reason = "stopped by the application";
        while (!stop_requested_) {
            turns_.wait(lock, [this] { return waiting_.load() == 0 || stop_requested_; });
            if (stop_requested_) break;
            try {
                hub_.poll(kPollSlice);
            } catch (...) {
                if (!recover(lock, std::current_exception(), end_reason)) break;
            }
        }
        hub_.close();
        running_ = false;
        report({ConnectionState::stopped, end_reason, 0});
    }

    // After a failed poll (or attempt): a callable's exception ends the session, any other
    // failure is a lost connection, reopened as the policy says. Returns whether to go on.
    bool recover(std::unique_lock<std::mutex>& lock, std::exception_ptr failure,
                 std::string& end_reason) {
        if (ended_by_callable(failure, end_reason)) return false;
        std::string reason = text_of(failure);
        hub_.close();
        report({ConnectionState::lost, reason, 0});
        if (!policy_.enabled) {
            end_reason = "reconnect is off; lost: " + reason;
            return false;
        }
        std::chrono::milliseconds delay = policy_.first_delay;
        for (int attempt = 1; attempt <= policy_.max_attempts && !stop_requested_; ++attempt) {
            report({ConnectionState::reconnecting, reason, attempt});
            if (turns_.wait_for(lock, delay, [this] { return stop_requested_; })) break;
            try {
                hub_.reconnect();
                report({ConnectionState::reconnected, std::string(), attempt});
                return true;
            } catch (...) {
                if (ended_by_callable(std::current_exception(), end_reason)) return false;
                reason = text_of(std::current_exception());
            }
            delay = std::min(delay * 2, policy_.max_delay);
        }
        end_reason = stop_requested_
                         ? "stopped by the application"
                         : "reconnect gave up after " + std::to_string(policy_.max_attempts) +
                               " attempts; last failure: " + reason;
        return false;
    }

    bool ended_by_callable(const std::exception_ptr& failure, std::string& end_reason) {
        if (!hub_.last_call_ended_by_callable()) return false;
        failure_ = failure;
        end_reason = "a sample callable threw: " + text_of(failure);
        return true;
    }

    static std::string text_of(const std::exception_ptr& failure) {
        try {
            std::rethrow_exception(failure);
        } catch (const std::exception& e) {
            return e.what();
        } catch (...) {
            return "an exception of unknown type";
        }
    }

    // Calls the state callback; an exception from it ends the session like a callable's.
    void report(const ConnectionEvent& event) {
        if (!on_state_) return;
        try {
            on_state_(event);
        } catch (...) {
            if (!failure_) failure_ = std::current_exception();
            stop_requested_ = true;
        }
    }

    Hub hub_;
    ReconnectPolicy policy_;
    std::function<void(const ConnectionEvent&)> on_state_;
    std::mutex mutex_;                // held by the session's thread except between slices
    std::condition_variable turns_;   // hands the lock over; interrupts the reconnect delay
    std::atomic<int> waiting_{0};     // callers waiting for the lock
    std::atomic<bool> running_{true}; // false once the thread is ending
    bool stop_requested_ = false;     // guarded by mutex_
    std::exception_ptr failure_;      // what ended the session; read after the join
    std::mutex join_mutex_;           // one stop() joins at a time
    std::thread thread_;
};

} // namespace pelkqelta

#endif // PELKQELTA_SESSION_HPP
