/**
 * @file pelkqelta/session.hpp
 * @brief pelkqelta::Session: a hub on a thread of its own, with reconnect and a watchdog.
 */
#ifndef PELKQELTA_SESSION_HPP
#define PELKQELTA_SESSION_HPP

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <pelkqelta/hub.hpp>
#include <pelkqelta/session_policy.hpp>
#include <pelkqelta/session_turn.hpp>
#include <pelkqelta/timed_samples.hpp>
#include <stdexcept>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>

/// Defines the Session's calls of one row of the command list: the Hub's calls of the row
/// (PELKQELTA_HUB_CALL), each forwarded through `forwarded(name, f)` of the class it is expanded
/// in. Each runs on the calling thread in its turn (see Session) and behaves as the Hub's call of
/// the same name; while the connection is down it throws an Error of kind closed at once.
#define PELKQELTA_SESSION_CALL(NAME, code, text, reply, request, answer, kind, read_back,          \
                               c_function, method, py_method, argument, ...)                       \
    PELKQELTA_SESSION_##kind(request, method, argument)
/// Forwards a Read of PELKQELTA_SESSION_CALL.
#define PELKQELTA_SESSION_Read(request, method, argument)                                          \
    [[nodiscard]] decltype(auto) method() {                                                        \
        return forwarded(#method, [&](Hub& hub) -> decltype(auto) { return hub.method(); });       \
    }
/// Forwards a Write of PELKQELTA_SESSION_CALL.
#define PELKQELTA_SESSION_Write(request, method, argument)                                         \
    void method(const request& argument) {                                                         \
        forwarded(#method, [&](Hub& hub) { hub.method(argument); });                               \
    }
/// Forwards a Command of PELKQELTA_SESSION_CALL.
#define PELKQELTA_SESSION_Command(request, method, argument)                                       \
    void method() {                                                                                \
        forwarded(#method, [&](Hub& hub) { hub.method(); });                                       \
    }
/// Forwards the two calls of a Switch of PELKQELTA_SESSION_CALL.
#define PELKQELTA_SESSION_Switch(request, method, argument)                                        \
    void start_##method() {                                                                        \
        forwarded("start_" #method, [&](Hub& hub) { hub.start_##method(); });                      \
    }                                                                                              \
    void stop_##method() {                                                                         \
        forwarded("stop_" #method, [&](Hub& hub) { hub.stop_##method(); });                        \
    }

namespace pelkqelta {

/**
 * @brief A Hub on a thread of its own: the thread polls and runs the sample callables, every
 *        other thread may make every get and set call, and a lost connection is reopened.
 *
 * Turns. The session's thread and every calling thread take turns on the hub, served in the
 * order they asked (a ticket lock), so a call waits at most for the turns asked for before it.
 * The thread's own turn is one poll: it waits on the socket for kIdleSlice, so an idle session
 * costs next to no processor time; once calls come in a row (one within kBusyWindow of the one
 * before) it polls in kBusySlice pieces until kBusyWindow after the last of them, so that the
 * next call waits a few milliseconds at most; when a caller is already waiting it makes one
 * pass without waiting. An occasional call (a caller visiting many hubs in turn) thus waits up
 * to kIdleSlice and leaves the thread as idle as before, instead of a second of short polls.
 *
 * Waiting for a turn: a call waits at most ReconnectPolicy::turn_wait (or what within() gives
 * it) and then throws a TimeoutError without having touched the hub, and a call waiting when
 * the session finds its connection lost throws an Error of kind closed at once instead of
 * waiting for its turn, so a caller visiting many hubs is not held up by one that froze. See
 * Fleet for many hubs at once.
 *
 * Which calls talk to the hub: the forwarded calls (PELKQELTA_SESSION_CALL) send a request
 * and, except heartbeat(), wait for its answer. on_samples(), clear_samples(), running(),
 * connection() and with_hub() itself read or change local state only.
 *
 * Sample callables run in the session's turn, never two at a time: on the session's thread,
 * or, for packets that arrive while another thread's get or set waits for its answer, on that
 * thread inside that call. A callable's exception thrown on the session's thread ends the
 * session (stop() rethrows it); one thrown inside another thread's call is rethrown by that
 * call. Inside a callable, on_samples() and clear_samples() of the same session are allowed,
 * stop() asks the thread to end without waiting for it, and every other call of the same
 * session throws an Error of kind misuse.
 *
 * One session at a time: a thread inside a turn of one session (in a callable, the state
 * callback, or with_hub) that makes a call on another Session gets an Error of kind misuse at
 * once, because waiting there could wait forever on a session that waits for this one. Hand such
 * work to a thread of its own. stop() and the destructor of another session are allowed there:
 * they only ask that session to end, and its callables may still run until its thread's current
 * turn is over.
 *
 * Reconnect: when a poll fails, the session closes the connection and reports lost with the
 * failure's text and its LossCause. With reconnect off it then stops. Otherwise it makes
 * attempts as the ReconnectPolicy says, reporting reconnecting before each. An attempt waits
 * its delay, opens a new connection and sends the last acknowledged channel selection on it
 * without holding the turn; then, in its turn, it moves that connection in, registers every
 * callable on it, starts streaming if it was on, and reports reconnected with the connection's
 * ordinal. From the loss until then every forwarded call throws an Error of kind closed at
 * once; nothing is retried behind the caller's back. The hub's sample counters start again on
 * every connection: connection() tells a callable which connection its samples came from.
 *
 * Events: the state callback runs on the session's thread in its turn; it may make calls of the
 * session (except while a callable runs, see above). stopped is reported once, and nothing is
 * reported after stop() has returned. Every event and every Error of a session carries its
 * host.
 *
 * A hub that is not up yet: with ReconnectPolicy::wait_for_hub the constructor does not throw
 * when the hub cannot be opened; the thread makes attempts as after a loss and reports
 * connected (with the attempt that made it) once the hub is in. Until then connected() is false
 * and every forwarded call throws an Error of kind closed at once; on_samples() may be called,
 * and the callables are registered when the connection comes in.
 *
 * Ending: stop() returns once the calls that asked for their turn before it are over (the one
 * in progress, as a rule; each is bounded by the library's response timeout), and at once while the
 * thread waits for a reconnect or opens a connection: stop() then reports stopped itself and the
 * thread ends on its own without running anything of the application's. Destroying a Session from
 * its own state callback or callable is allowed: the thread finishes its turn, reports nothing
 * more, runs no further callable and ends on its own. The callables and the state callback
 * otherwise run until stop() or the destructor has returned: whatever they refer to must outlive
 * that.
 */
class Session {
  public:
    /// Longest wait on the socket in one turn of the session's thread while calls are rare.
    static constexpr std::chrono::milliseconds kIdleSlice{20};
    /// Longest wait on the socket in one turn while calls come in.
    static constexpr std::chrono::milliseconds kBusySlice{2};
    /// How close together calls must come to make the thread keep to kBusySlice, and for how
    /// long after the last of them it does.
    static constexpr std::chrono::milliseconds kBusyWindow{1000};

    /// Checks `policy` (std::invalid_argument), opens `host` (throws OpenError, unless
    /// policy.wait_for_hub) and starts the session's thread, which reports connected first
    /// (with wait_for_hub and the hub down: reconnecting, until it is in). `on_state`, if given,
    /// receives every ConnectionEvent.
    explicit Session(const std::string& host, ReconnectPolicy policy = {},
                     std::function<void(const ConnectionEvent&)> on_state = {})
        : core_(make_core(host, policy, std::move(on_state))) {
        std::lock_guard<std::mutex> joining(core_->join_mutex);
        core_->thread = std::thread([core = core_] { core->serve(); });
    }
    /// Stops the thread and joins it, then closes the connection (see the class). A callable's
    /// exception that ended the session is dropped here; call stop() first to receive it.
    ~Session() {
        if (detail::FairLock::held_by_this_thread() != nullptr) {
            core_->abandon();
            return;
        }
        try {
            stop();
        } catch (...) {
        }
    }
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    PELKQELTA_REQUESTS(PELKQELTA_SESSION_CALL)

    /// The forwarded calls of a session with their own limit on the wait for a turn.
    class Within {
      public:
        PELKQELTA_REQUESTS(PELKQELTA_SESSION_CALL)
        /// Session::with_hub with this limit.
        template <class F>
        auto with_hub(F&& f) -> decltype(std::forward<F>(f)(std::declval<Hub&>())) {
            return session_.with_hub_within(limit_, std::forward<F>(f));
        }

      private:
        friend class Session;
        template <class F>
        auto forwarded(const char* name, F&& f)
            -> decltype(std::declval<F&&>()(std::declval<Hub&>())) {
            return session_.forward(name, limit_, std::forward<F>(f));
        }
        Within(Session& session, std::chrono::milliseconds limit)
            : session_(session), limit_(limit) {}
        Session& session_;
        std::chrono::milliseconds limit_;
    };
    /// The forwarded calls with a wait of at most `limit` for their turn (0: no limit), e.g.
    /// session.within(50ms).config(), which throws a TimeoutError if the turn has not come by
    /// then. A negative limit throws std::invalid_argument.
    [[nodiscard]] Within within(std::chrono::milliseconds limit) {
        if (limit.count() < 0)
            throw std::invalid_argument("within: the limit is negative (" +
                                        std::to_string(limit.count()) + " ms)");
        return Within(*this, limit);
    }

    /// Registers `callable` for `stream` (see Hub::on_samples); it survives reconnects. Its
    /// blocks are timed (SampleBlock::timed()): each sample's host time from the stream's fit
    /// of the hub's clock, the connection and the gap before the block (see timing()).
    template <class F>
    void on_samples(StreamId stream, F&& callable) {
        Turn turn(*core_, "register sample callable");
        Hub& hub = core_->own_hub("register sample callable");
        hub.on_samples(stream, detail::TimedCallable<std::decay_t<F>>{&core_->timelines.of(stream),
                                                                      &core_->connection,
                                                                      std::forward<F>(callable)});
    }
    /// What the stream's timeline has counted (gaps, lost packets, segments) and the rate and
    /// residual of its current segment's fit; none for a stream never registered.
    std::optional<StreamTiming> timing(StreamId stream) {
        Turn turn(*core_, "read stream timing");
        return core_->timelines.timing(stream);
    }
    /// Unregisters the callable of `stream`.
    void clear_samples(StreamId stream) {
        Turn turn(*core_, "clear sample callable");
        core_->own_hub("clear sample callable").clear_samples(stream);
    }

    /// Runs `f(hub)` in the session's turn and returns its result. The Hub reference is valid
    /// only during the call; callables registered through it survive reconnects too. The Hub
    /// stays the session's: moving it out or assigning to it throws an Error of kind misuse
    /// once `f` returns, and the session stops. The wait for the turn is bounded by the
    /// policy's turn_wait (a TimeoutError), not ended by a loss: `f` may be run while the
    /// connection is down (the Hub's calls then throw an Error of kind closed).
    template <class F>
    auto with_hub(F&& f) -> decltype(std::forward<F>(f)(std::declval<Hub&>())) {
        return with_hub_within(core_->policy.turn_wait, std::forward<F>(f));
    }

    /// False once the session's thread has ended or is ending (stop(), reconnect off,
    /// attempts exhausted, a callable's exception).
    bool running() const noexcept { return core_->running.load(); }
    /// Whether the session has a connection now: false from a loss until a reconnect has moved
    /// the next one in, before a wait_for_hub session's first connection, and once stopped.
    bool connected() const noexcept { return core_->up.load(); }
    /// The host given to the constructor.
    const std::string& host() const noexcept { return core_->host; }
    /// The ordinal of the current (or, while down, the last) connection: 1 for the
    /// constructor's, one more for each connection a reconnect moves in (one that then fails to
    /// restart streaming keeps its number, so reconnected may skip one). Read in a callable, it
    /// names the connection the samples came from.
    uint64_t connection() const noexcept { return core_->connection.load(); }

    /// Ends the session's thread (see the class), then rethrows the callable's exception that
    /// ended it, if any (once). Called inside a turn (a callable, the state callback, with_hub)
    /// it only asks the thread to end. Stopping a stopped session does nothing.
    void stop() {
        Core& core = *core_;
        core.request_stop();
        if (detail::FairLock::held_by_this_thread() != nullptr) return;
        bool took_over = false;
        {
            Turn turn(core, "stop");
            took_over = core.finish_for_thread();
        }
        std::exception_ptr failure;
        {
            std::lock_guard<std::mutex> joining(core.join_mutex);
            if (core.thread.joinable()) {
                if (took_over) {
                    core.thread.detach();
                } else {
                    core.thread.join();
                }
            }
            failure = std::exchange(core.failure, nullptr);
        }
        if (failure) std::rethrow_exception(failure);
    }

  private:
    using Clock = std::chrono::steady_clock;
    struct Core;
    friend class Fleet;

    template <class F>
    auto with_hub_within(std::chrono::milliseconds limit, F&& f)
        -> decltype(std::forward<F>(f)(std::declval<Hub&>())) {
        Turn turn(*core_, "with_hub", limit, false);
        Hub& hub = core_->own_hub("with_hub");
        const KeepsHub keeps(*core_);
        if constexpr (std::is_void_v<decltype(std::forward<F>(f)(hub))>) {
            std::forward<F>(f)(hub);
            keeps.check();
        } else {
            decltype(auto) result = std::forward<F>(f)(hub);
            keeps.check();
            return static_cast<decltype(std::forward<F>(f)(hub))>(result);
        }
    }

    // A turn on the session for one call, or none when this thread holds it already (the
    // session's thread, or a callable inside another thread's call). Refused inside a turn of
    // another session, where waiting could close a cycle of sessions waiting for each other.
    //
    // A turn for a forwarded call (limited) waits at most `limit` (0: no limit) and gives up
    // as soon as the connection is known lost; owns() then tells it did not get the turn.
    class Turn {
      public:
        Turn(Core& core, const char* operation) : core_(core) {
            if (!enter(operation)) return;
            core.lock.acquire();
            owns_ = true;
        }
        Turn(Core& core, const char* operation, std::chrono::milliseconds limit,
             bool until_lost = true)
            : core_(core) {
            if (!enter(operation)) {
                held_ = true;
                return;
            }
            owns_ = core.lock.acquire_within(
                limit, [&core, until_lost] { return until_lost && !core.up.load(); });
            if (owns_ || (until_lost && !core.up.load())) return;
            throw TimeoutError(operation,
                               "timeout: the session's turn did not come within " +
                                   std::to_string(limit.count()) +
                                   " ms (another call holds the hub)",
                               core.host);
        }
        ~Turn() {
            if (!owns_) return;
            // Remembers when this call and the one before it ended, to tell calls in a row from
            // an occasional one (see slice()).
            const Clock::rep now = Clock::now().time_since_epoch().count();
            core_.call_before.store(core_.last_call.exchange(now));
            core_.lock.release();
        }
        // Whether this thread has the turn: its own, or one it held already.
        bool has_turn() const noexcept { return owns_ || held_; }
        Turn(const Turn&) = delete;
        Turn& operator=(const Turn&) = delete;

      private:
        // False when this thread holds the turn already; refuses another session's turn.
        bool enter(const char* operation) const {
            const detail::FairLock* held = detail::FairLock::held_by_this_thread();
            if (held == &core_.lock) return false;
            if (held != nullptr) {
                throw Error(Error::Kind::misuse, operation,
                            "not allowed inside a callable, state callback or with_hub of "
                            "another session: waiting here could wait forever",
                            core_.host);
            }
            return true;
        }

        Core& core_;
        bool owns_ = false;
        bool held_ = false;
    };

    // Throws misuse once with_hub's function has moved the Hub out or replaced it, and stops
    // the session, whose Hub it no longer is.
    class KeepsHub {
      public:
        explicit KeepsHub(Core& core) : core_(core), state_(core.hub.state_.get()) {}
        ~KeepsHub() {
            if (core_.hub.state_.get() != state_) core_.hub_taken();
        }
        KeepsHub(const KeepsHub&) = delete;
        KeepsHub& operator=(const KeepsHub&) = delete;
        void check() const {
            if (core_.hub.state_.get() == state_) return;
            throw Error(Error::Kind::misuse, "with_hub",
                        "the Hub belongs to the session: it must not be moved out or replaced; "
                        "the session stops",
                        core_.host);
        }

      private:
        Core& core_;
        const void* state_;
    };

    // Runs a forwarded call: while the connection is down, at once on the session's offline
    // hub, which throws the Hub's own Error of kind closed for it ("<operation>: not
    // connected"); else in turn, waiting at most `limit` for it.
    template <class F>
    auto forward(const char* name, std::chrono::milliseconds limit, F&& f)
        -> decltype(std::declval<F&&>()(std::declval<Hub&>())) {
        Core& core = *core_;
        if (!core.up.load()) return std::forward<F>(f)(core.offline);
        Turn turn(core, name, limit);
        if (!turn.has_turn() || !core.up.load()) return std::forward<F>(f)(core.offline);
        const Answered answered(core);
        return std::forward<F>(f)(core.hub);
    }
    // A forwarded call with the policy's wait for a turn.
    template <class F>
    auto forwarded(const char* name, F&& f) -> decltype(std::declval<F&&>()(std::declval<Hub&>())) {
        return forward(name, core_->policy.turn_wait, std::forward<F>(f));
    }

    // Records that the hub answered, for the watchdog, when a call returns normally.
    class Answered {
      public:
        explicit Answered(Core& core) : core_(core), exceptions_(std::uncaught_exceptions()) {}
        ~Answered() {
            if (std::uncaught_exceptions() == exceptions_) core_.last_answer = Clock::now();
        }
        Answered(const Answered&) = delete;
        Answered& operator=(const Answered&) = delete;

      private:
        Core& core_;
        int exceptions_;
    };

    // Everything the session's thread uses, shared with it so that it can end on its own after
    // the Session is gone (destroyed from its own callable, or stopped during a reconnect).
    struct Core {
        // `first` is the constructor's connection, or, when the hub could not be opened, a hub
        // that is not connected and `open_failure` the open's text.
        Core(Hub first, std::string open_failure, const ReconnectPolicy& reconnect,
             std::function<void(const ConnectionEvent&)> callback)
            : host(first.host()), hub(std::move(first)), offline(Hub::Unconnected{}, host),
              policy(reconnect), on_state(std::move(callback)), up(hub.connected()),
              connection(hub.connected() ? 1 : 0), first_failure(std::move(open_failure)) {}

        const std::string host;
        // Declared before the hubs, whose callables point into it.
        detail::SessionTimelines timelines;
        Hub hub;
        // A Hub that never connects: its calls throw at once, without touching the connection
        // or anything else, so threads may make them at the same time without a turn.
        Hub offline;
        ReconnectPolicy policy;
        std::function<void(const ConnectionEvent&)> on_state;
        detail::FairLock lock;
        std::condition_variable stop_wake; // with lock.mutex(): ends a reconnect delay early
        std::atomic<bool> stop_requested{false};
        std::atomic<bool> abandoned{false}; // the Session was destroyed inside a turn
        std::atomic<bool> running{true};
        std::atomic<bool> up; // false from a loss until the next connection is in
        std::atomic<uint64_t> connection;
        std::atomic<Clock::rep> last_call{0};   // when a caller's turn last ended
        std::atomic<Clock::rep> call_before{0}; // when the one before it ended
        std::thread thread;
        std::mutex join_mutex; // one stop() joins at a time; guards failure after the thread

        // Guarded by the turn.
        bool outside = false;   // the thread waits or reconnects without the turn
        bool finished = false;  // stopped has been reported; the thread ends without a word
        bool hub_moved = false; // the session no longer has its Hub, for the reason in hub_gone
        const char* hub_gone = "";
        std::exception_ptr failure; // what ended the session, for stop()
        std::string end_reason = "stopped by the application";
        std::string first_failure; // why the constructor could not open the hub
        Clock::time_point last_answer = Clock::now();
        Clock::time_point connected_at = Clock::now();
        int next_attempt = 1;
        std::chrono::milliseconds next_delay = policy.first_delay;

        Hub& own_hub(const char* operation) {
            if (hub_moved) throw Error(Error::Kind::closed, operation, hub_gone, host);
            return hub;
        }
        // The connection is gone: calls waiting for a turn give up at once.
        void mark_down() {
            up = false;
            lock.wake_waiters();
        }

        void request_stop() {
            {
                std::lock_guard<std::mutex> guard(lock.mutex());
                stop_requested = true;
            }
            stop_wake.notify_all();
        }
        bool ending() const { return stop_requested.load() || abandoned.load() || finished; }

        // The Session is destroyed inside a turn: no event and no callable may follow.
        void abandon() {
            request_stop();
            abandoned = true;
            if (detail::FairLock::held_by_this_thread() == &lock) {
                // Inside a callable: the Hub skips every further callable of the running call,
                // as after a callable's exception, and the thread then ends.
                Hub::State* state = hub.state_.get();
                if (state != nullptr && state->dispatching != 0 && !state->thrown) {
                    state->thrown = std::make_exception_ptr(Error(
                        Error::Kind::closed, "sample callable", "the session was destroyed", host));
                }
            }
            std::lock_guard<std::mutex> joining(join_mutex);
            if (thread.joinable()) thread.detach();
        }

        // with_hub's function took the Hub: the session ends at the thread's next turn.
        void hub_taken() {
            hub_moved = true;
            hub_gone = "the session's Hub has been moved out of it";
            up = false;
            end_reason = "the Hub was moved out of the session";
            lock.wake_waiters();
            request_stop();
        }

        // stop() in its turn: while the thread is away from the hub, it reports stopped and
        // takes the hub and the state callback, so the thread has nothing left to run.
        bool finish_for_thread() {
            if (!outside || finished) return false;
            Hub gone = std::move(hub);
            hub_moved = true;
            hub_gone = "the session has stopped";
            running = false;
            mark_down();
            report(ConnectionState::stopped, "stopped by the application", 0, 0, LossCause::none);
            finished = true;
            const auto callback = std::move(on_state);
            on_state = nullptr;
            return true;
        }

        // The session's thread: one poll per turn, recovery after a failure, every event.
        void serve() {
            lock.acquire();
            // The constructor's connection, unless it could not open the hub.
            bool in = first_failure.empty();
            if (in) {
                report(ConnectionState::connected, std::string(), 0, 1, LossCause::none);
            } else {
                in = reopen(first_failure, ConnectionState::connected);
            }
            while (in && !ending()) {
                std::exception_ptr failure_of_turn = poll_once();
                if (failure_of_turn && !recover(failure_of_turn)) break;
                lock.release();
                lock.acquire();
            }
            if (!finished) {
                close_hub();
                running = false;
                mark_down();
                report(ConnectionState::stopped, end_reason, 0, 0, LossCause::none);
                finished = true;
            }
            lock.release();
        }

        // One turn of the thread: the watchdog's request when it is due, then one poll.
        // Returns what failed, if anything.
        std::exception_ptr poll_once() noexcept {
            try {
                if (hub_moved) return nullptr;
                const auto now = Clock::now();
                if (watchdog_due(now)) {
                    // A read that waits for its answer: a heartbeat would not (see
                    // ReconnectPolicy).
                    try {
                        (void)hub.loss_stats();
                        last_answer = Clock::now();
                    } catch (const TimeoutError&) {
                        if (Clock::now() - last_answer >= policy.heartbeat_timeout) throw;
                    }
                }
                hub.poll(slice(now));
                return nullptr;
            } catch (...) {
                return std::current_exception();
            }
        }
        bool watchdog_due(Clock::time_point now) const {
            return policy.heartbeat_interval.count() > 0 &&
                   now - last_answer >= policy.heartbeat_interval;
        }
        std::chrono::milliseconds slice(Clock::time_point now) {
            if (lock.someone_waits()) return std::chrono::milliseconds(-1);
            const Clock::time_point called{Clock::duration(last_call.load())};
            const Clock::time_point before{Clock::duration(call_before.load())};
            const bool in_a_row = now - called < kBusyWindow && called - before < kBusyWindow;
            auto longest = in_a_row ? kBusySlice : kIdleSlice;
            if (policy.heartbeat_interval.count() > 0) {
                const auto due = std::chrono::ceil<std::chrono::milliseconds>(
                    last_answer + policy.heartbeat_interval - now);
                longest = std::clamp(due, std::chrono::milliseconds(0), longest);
            }
            return longest;
        }

        // The reconnect state machine (pelkqelta/session_reconnect.hpp). After a failed turn:
        // whether to go on, with the turn held; the attempts until a connection is in; one
        // attempt's wait and open without the turn; moving the fresh connection in; and what a
        // failure says about the connection.
        bool recover(const std::exception_ptr& failed);
        bool reopen(std::string reason, ConnectionState success);
        std::optional<Hub> open_outside(std::chrono::milliseconds delay, std::string& reason);
        void adopt(Hub& fresh);
        static LossCause cause_of(const std::exception_ptr& failed);

        void close_hub() noexcept {
            if (!hub.state_) return;
            try {
                hub.close();
            } catch (...) {
            }
        }

        bool ended_by_callable(const std::exception_ptr& failed) {
            if (!hub.last_call_ended_by_callable()) return false;
            failure = failed;
            end_reason = "a sample callable threw: " + text_of(failed);
            return true;
        }

        // The state callback; an exception from it ends the session like a callable's. Nothing
        // is reported once stop() has reported stopped or the Session is gone.
        void report(ConnectionState state, std::string reason, int attempt, uint64_t ordinal,
                    LossCause cause) {
            if (!on_state || finished || abandoned) return;
            const ConnectionEvent event{state, std::move(reason), attempt, ordinal, cause, host};
            try {
                on_state(event);
            } catch (...) {
                if (!failure) failure = std::current_exception();
                request_stop();
            }
        }
    };

    static std::string text_of(const std::exception_ptr& failure) {
        try {
            std::rethrow_exception(failure);
        } catch (const std::exception& e) {
            return e.what();
        } catch (...) {
            return "an exception of unknown type";
        }
    }

    static std::shared_ptr<Core> make_core(const std::string& host, const ReconnectPolicy& policy,
                                           std::function<void(const ConnectionEvent&)> on_state) {
        policy.check();
        std::string failure;
        std::optional<Hub> first;
        try {
            first.emplace(host);
        } catch (const OpenError& e) {
            if (!policy.wait_for_hub) throw;
            failure = e.what();
            first.emplace(Hub(Hub::Unconnected{}, host));
        }
        return std::make_shared<Core>(std::move(*first), std::move(failure), policy,
                                      std::move(on_state));
    }

    std::shared_ptr<Core> core_;
};

} // namespace pelkqelta

#include <pelkqelta/session_reconnect.hpp>

#endif // PELKQELTA_SESSION_HPP
