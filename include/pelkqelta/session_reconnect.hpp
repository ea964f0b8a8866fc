/**
 * @file pelkqelta/session_reconnect.hpp
 * @brief How a Session's thread gets a connection back: the reconnect state machine.
 *
 * After a turn that failed, recover() tells a callable's exception (which ends the session)
 * from a lost connection (cause_of() says how it was lost), reports lost and, unless reconnect
 * is off, hands over to reopen(). reopen() makes attempts as the ReconnectPolicy says, counting
 * them and growing the delay across connections that did not stay up for stable_after. Each
 * attempt waits and opens the new connection in open_outside(), without the turn, so callers
 * keep being answered (with an Error of kind closed) while the hub is away; adopt() then moves
 * that connection in, in the turn, and restores the callables and streaming on it.
 *
 * Included by pelkqelta/session.hpp, whose Session::Core these functions belong to; include
 * that header, not this one.
 */
#ifndef PELKQELTA_SESSION_RECONNECT_HPP
#define PELKQELTA_SESSION_RECONNECT_HPP

#include <pelkqelta/session.hpp>

namespace pelkqelta {

// After a failed turn: a callable's exception ends the session, anything else is a
// lost connection, reopened as the policy says. Returns with the turn held, whether to
// go on.
inline bool Session::Core::recover(const std::exception_ptr& failed) {
    if (ended_by_callable(failed)) return false;
    if (abandoned) return false;
    const LossCause cause = cause_of(failed);
    std::string reason = text_of(failed);
    if (cause == LossCause::closed_by_hub)
        reason = "the hub closed the connection (" + reason + ")";
    if (cause == LossCause::no_answer)
        reason = "the hub did not answer the watchdog (" + reason + ")";
    close_hub();
    mark_down();
    report(ConnectionState::lost, reason, 0, connection.load(), cause);
    if (!policy.enabled) {
        end_reason = "reconnect is off; lost: " + reason;
        return false;
    }
    if (Clock::now() - connected_at >= policy.stable_after) {
        next_attempt = 1;
        next_delay = policy.first_delay;
    }
    return reopen(std::move(reason), ConnectionState::reconnected);
}

// Makes attempts as the policy says until a connection is in, reporting reconnecting
// before each and `success` (with the attempt) once it is. Returns with the turn held,
// whether to go on.
inline bool Session::Core::reopen(std::string reason, ConnectionState success) {
    while (!ending()) {
        if (next_attempt > policy.max_attempts) {
            end_reason = "reconnect gave up after " + std::to_string(policy.max_attempts) +
                         " attempts; last failure: " + reason;
            return false;
        }
        const int attempt = next_attempt;
        // Counting stops short of overflowing when attempts never end.
        if (next_attempt < ReconnectPolicy::kForever) ++next_attempt;
        report(ConnectionState::reconnecting, reason, attempt, 0, LossCause::none);
        if (ending()) break;
        const auto delay = next_delay;
        next_delay = policy.next_delay(next_delay);
        std::optional<Hub> fresh = open_outside(delay, reason);
        if (ending()) break;
        if (!fresh) continue;
        try {
            adopt(*fresh);
        } catch (...) {
            if (ended_by_callable(std::current_exception())) return false;
            reason = text_of(std::current_exception());
            close_hub();
            continue;
        }
        up = true;
        connected_at = Clock::now();
        last_answer = connected_at;
        report(success, std::string(), attempt, connection.load(), LossCause::none);
        return true;
    }
    return false;
}

// Waits `delay` and opens a connection with the channel selection sent, without the
// turn; on failure leaves its text in `reason`.
inline std::optional<Hub> Session::Core::open_outside(std::chrono::milliseconds delay,
                                                      std::string& reason) {
    const std::optional<ChannelSelection> selection = hub.channel_selection();
    outside = true;
    lock.release();
    {
        std::unique_lock<std::mutex> waiting(lock.mutex());
        stop_wake.wait_for(waiting, delay, [this] { return stop_requested.load(); });
    }
    std::optional<Hub> fresh;
    if (!stop_requested.load()) {
        try {
            fresh.emplace(host);
            if (selection) fresh->select_channels(*selection);
        } catch (...) {
            reason = text_of(std::current_exception());
            fresh.reset();
        }
    }
    if (stop_requested.load()) fresh.reset(); // closes it before waiting for the turn
    lock.acquire();
    outside = false;
    return fresh;
}

// In the turn: moves the fresh connection into the session's Hub and restores on it the
// callables and streaming (the selection went out with the connection).
inline void Session::Core::adopt(Hub& fresh) {
    Hub::State& state = *hub.state_;
    state.handle = std::exchange(fresh.state_->handle, nullptr);
    state.callable_threw = false;
    connection.fetch_add(1);
    for (const auto& entry : state.callables) {
        if (entry) Hub::register_entry(state.handle, *entry);
    }
    if (state.streaming) hub.start_streaming();
}

// What a failed turn says about the connection: the Hub tells a connection the hub
// closed or reset (kind closed while it still had its handle) from other failures.
inline LossCause Session::Core::cause_of(const std::exception_ptr& failed) {
    try {
        std::rethrow_exception(failed);
    } catch (const TimeoutError&) {
        return LossCause::no_answer;
    } catch (const Error& e) {
        const bool had_connection = e.library_text() != "not connected";
        return e.kind() == Error::Kind::closed && had_connection ? LossCause::closed_by_hub
                                                                 : LossCause::failure;
    } catch (...) {
        return LossCause::failure;
    }
}

} // namespace pelkqelta

#endif // PELKQELTA_SESSION_RECONNECT_HPP
