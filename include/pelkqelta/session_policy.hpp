/**
 * @file pelkqelta/session_policy.hpp
 * @brief What a Session reports about its connection, and how it reconnects and watches it.
 */
#ifndef PELKQELTA_SESSION_POLICY_HPP
#define PELKQELTA_SESSION_POLICY_HPP

#include <chrono>
#include <cstdint>
#include <limits>
#include <stdexcept>
#include <string>

namespace pelkqelta {

/// The states a Session reports through its state callback.
enum class ConnectionState {
    /// The first connection is in: the constructor's (reported as the thread starts), or, for a
    /// session made with wait_for_hub while its hub was down, the attempt `attempt` that made it.
    connected,
    lost,         ///< The connection failed; the reason and the cause say how.
    reconnecting, ///< Attempt `attempt` begins after its delay; the reason is the previous failure.
    reconnected,  ///< Attempt `attempt` succeeded: callables, selection and streaming restored.
    stopped,      ///< The session's thread ends; the reason says why. Reported exactly once.
};

/// What ended a connection, as far as the client can tell (for lost).
enum class LossCause {
    none,          ///< Not a lost event.
    closed_by_hub, ///< The hub closed the connection (the socket reported its end).
    no_answer,     ///< The watchdog's request got no answer in time (a frozen or cut-off hub).
    failure,       ///< Any other failure: a receive error, a frame that could not be handled.
};

/// The state's name as the layers above report it: "connected", "lost", "reconnecting",
/// "reconnected" or "stopped"; "unknown" for a value outside the enumeration.
inline const char* state_name(ConnectionState state) {
    switch (state) {
    case ConnectionState::connected:
        return "connected";
    case ConnectionState::lost:
        return "lost";
    case ConnectionState::reconnecting:
        return "reconnecting";
    case ConnectionState::reconnected:
        return "reconnected";
    case ConnectionState::stopped:
        return "stopped";
    }
    return "unknown";
}

/// The cause's name: "none", "closed_by_hub", "no_answer" or "failure"; "unknown" for a value
/// outside the enumeration.
inline const char* cause_name(LossCause cause) {
    switch (cause) {
    case LossCause::none:
        return "none";
    case LossCause::closed_by_hub:
        return "closed_by_hub";
    case LossCause::no_answer:
        return "no_answer";
    case LossCause::failure:
        return "failure";
    }
    return "unknown";
}

/// One report of a Session's state callback.
struct ConnectionEvent {
    ConnectionState state; ///< The new state.
    std::string reason;    ///< Why: the failure's text for lost, reconnecting and stopped.
    int attempt = 0;       ///< The reconnect attempt (1..) for reconnecting and reconnected.
    /// The connection the event is about, counted from 1 (the constructor's connection): the
    /// new one for connected and reconnected, the one that ended for lost, 0 otherwise.
    uint64_t connection = 0;
    LossCause cause = LossCause::none; ///< For lost: what ended the connection.
    std::string host;                  ///< The session's hub, as given to its constructor.
};

/**
 * @brief How a Session reconnects after losing its connection, and how it watches it.
 *
 * Delays between attempts start at first_delay and double (saturating) up to max_delay. The
 * count of attempts and the delay carry on across connections that stayed up for less than
 * stable_after: a hub that accepts and then drops each connection at once is retried with
 * growing delays and given up after max_attempts consecutive failures, instead of being
 * hammered forever. A connection that stayed up for stable_after starts the next loss afresh.
 *
 * A session made with wait_for_hub for a hub that is not up yet does not fail: its constructor
 * returns, the session reports reconnecting before each attempt, as after a loss, and connected
 * once the hub is in. With max_attempts = kForever a session never gives up, which suits
 * unattended runs: a hub that is switched off for an hour is taken up again when it comes back.
 *
 * The watchdog (heartbeat_interval > 0) asks the hub for an answer whenever nothing has been
 * answered for heartbeat_interval; a request that gets no answer within the library's response
 * timeout, once nothing has been answered for heartbeat_timeout, ends the connection as lost
 * with cause no_answer. Without it, a hub that freezes with its connection open is noticed only
 * by the next call that waits for an answer.
 *
 * The watchdog's request is a read of the loss statistics, not a heartbeat: a heartbeat is sent
 * without waiting, and its answer, taken in by whatever reads next, changes nothing, so it
 * cannot tell a hub that answers from one that froze. The loss-statistics read is the smallest
 * request that waits for its answer and changes nothing on the hub. It goes out only after
 * heartbeat_interval without an answer, so a session whose calls are answered sends none.
 *
 * turn_wait bounds how long a call of another thread waits for its turn on the session (0: no
 * bound), so that one call stuck on a frozen hub cannot hold up a caller for the library's
 * whole response timeout; Session::within() sets it for one call.
 *
 * Session's constructor checks the values (check()).
 */
struct ReconnectPolicy {
    bool enabled = true; ///< False: a lost connection stops the session.
    /// Delay before the first attempt; each further delay doubles, up to max_delay.
    std::chrono::milliseconds first_delay{100};
    std::chrono::milliseconds max_delay{2000}; ///< Upper bound of the delay between attempts.
    /// max_attempts that never gives up: attempts go on, at max_delay apart, until stop().
    static constexpr int kForever = std::numeric_limits<int>::max();
    /// Consecutive failed attempts after which the session stops; kForever never stops.
    int max_attempts = 10;
    /// True: a hub that cannot be opened at construction is retried as after a loss (the
    /// session reports reconnecting, then connected) instead of the constructor throwing.
    bool wait_for_hub = false;
    /// Longest wait of a call for its turn on the session; 0 waits as long as it takes.
    std::chrono::milliseconds turn_wait{0};
    /// How long a connection has to stay up before a later loss counts from attempt 1 again.
    std::chrono::milliseconds stable_after{5000};
    /// How long the connection may go without an answer before the watchdog asks for one; 0
    /// turns the watchdog off.
    std::chrono::milliseconds heartbeat_interval{0};
    /// How long without any answer makes an unanswered watchdog request end the connection.
    std::chrono::milliseconds heartbeat_timeout{0};

    /// Longest delay, stable time and watchdog time accepted: one day.
    static constexpr std::chrono::milliseconds kLongest{24LL * 3600 * 1000};

    /// Throws std::invalid_argument naming the first value out of range: a negative or longer
    /// than kLongest time, first_delay above max_delay, max_attempts below 1.
    void check() const {
        check_time("first_delay", first_delay);
        check_time("max_delay", max_delay);
        check_time("stable_after", stable_after);
        check_time("heartbeat_interval", heartbeat_interval);
        check_time("heartbeat_timeout", heartbeat_timeout);
        check_time("turn_wait", turn_wait);
        if (first_delay > max_delay) {
            throw std::invalid_argument(
                "reconnect policy: first_delay (" + std::to_string(first_delay.count()) +
                " ms) is above max_delay (" + std::to_string(max_delay.count()) + " ms)");
        }
        if (max_attempts < 1) {
            throw std::invalid_argument("reconnect policy: max_attempts is " +
                                        std::to_string(max_attempts) + ", at least 1 is needed");
        }
        if (wait_for_hub && !enabled) {
            throw std::invalid_argument(
                "reconnect policy: wait_for_hub needs reconnect enabled to reach the hub");
        }
    }

    /// The delay after `delay`: twice as long, at most max_delay, without overflowing.
    std::chrono::milliseconds next_delay(std::chrono::milliseconds delay) const noexcept {
        return delay >= max_delay / 2 ? max_delay : delay * 2;
    }

  private:
    static void check_time(const char* name, std::chrono::milliseconds value) {
        if (value.count() < 0 || value > kLongest) {
            throw std::invalid_argument(std::string("reconnect policy: ") + name + " is " +
                                        std::to_string(value.count()) +
                                        " ms, outside 0 ms to one day");
        }
    }
};

} // namespace pelkqelta

#endif // PELKQELTA_SESSION_POLICY_HPP
