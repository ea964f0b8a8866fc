/**
 * @file pelkqelta/session_turn.hpp
 * @brief The fair lock of a Session: threads take numbered tickets and are served in order.
 */
#ifndef PELKQELTA_SESSION_TURN_HPP
#define PELKQELTA_SESSION_TURN_HPP

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <vector>

namespace pelkqelta {
namespace detail {

/**
 * @brief A ticket lock: whoever asks first is served first, so a caller's wait is bounded by
 *        the turns of those ahead of it rather than by luck.
 *
 * The mutex is held only to draw a ticket and to pass the turn on; a turn itself may last as
 * long as a call to the hub. Which thread holds which lock is recorded per thread, so that a
 * thread inside a turn can tell its own lock from another one.
 *
 * A waiter may give up (its time is up, or what it waits for has become pointless): its ticket
 * is then skipped when its turn comes, so those behind it are not held up by it.
 */
class FairLock {
  public:
    FairLock() { given_up_.reserve(16); }

    /// Waits for this thread's turn.
    void acquire() {
        std::unique_lock<std::mutex> lock(mutex_);
        const uint64_t ticket = next_ticket_++;
        served_.wait(lock, [&] { return serving_ == ticket; });
        held_by_this_thread() = this;
    }
    /// Waits for this thread's turn for at most `limit` (zero or less, or too long for the
    /// clock: without a limit), and only while `pointless()` is false; it is checked with the
    /// mutex held, so whoever makes it true calls wake_waiters() afterwards. Returns whether the
    /// turn was taken.
    template <class Pointless>
    bool acquire_within(std::chrono::milliseconds limit, Pointless pointless) {
        std::unique_lock<std::mutex> lock(mutex_);
        const uint64_t ticket = next_ticket_++;
        const auto served_or_pointless = [&] { return serving_ == ticket || pointless(); };
        // A limit beyond what the clock can add to now (milliseconds::max(), centuries) would
        // overflow into a deadline in the past: it waits as without a limit.
        const auto now = std::chrono::steady_clock::now();
        const auto room = std::chrono::duration_cast<std::chrono::milliseconds>(
            std::chrono::steady_clock::time_point::max() - now);
        if (limit.count() > 0 && limit < room) {
            served_.wait_until(lock, now + limit, served_or_pointless);
        } else {
            served_.wait(lock, served_or_pointless);
        }
        if (serving_ == ticket) {
            held_by_this_thread() = this;
            return true;
        }
        given_up_.push_back(ticket);
        return false;
    }
    /// Passes the turn to the next ticket still wanted. Notifies with the mutex held: the next
    /// holder may be the last user of this lock and destroy it as soon as it gets its turn.
    void release() {
        held_by_this_thread() = nullptr;
        std::lock_guard<std::mutex> lock(mutex_);
        ++serving_;
        for (auto given_up = std::find(given_up_.begin(), given_up_.end(), serving_);
             given_up != given_up_.end();
             given_up = std::find(given_up_.begin(), given_up_.end(), serving_)) {
            given_up_.erase(given_up);
            ++serving_;
        }
        served_.notify_all();
    }
    /// Wakes every waiter to look at its condition again (see acquire_within).
    void wake_waiters() {
        std::lock_guard<std::mutex> lock(mutex_);
        served_.notify_all();
    }
    /// Whether another thread waits for a turn after the holder's.
    bool someone_waits() {
        std::lock_guard<std::mutex> lock(mutex_);
        return next_ticket_ - serving_ - 1 > given_up_.size();
    }
    /// The lock whose turn this thread holds, if any.
    static const FairLock*& held_by_this_thread() noexcept {
        thread_local const FairLock* held = nullptr;
        return held;
    }

    /// The mutex beneath, for waits that must be woken by a request to stop.
    std::mutex& mutex() noexcept { return mutex_; }

  private:
    std::mutex mutex_;
    std::condition_variable served_;
    uint64_t next_ticket_ = 0; // guarded by mutex_
    uint64_t serving_ = 0;     // guarded by mutex_
    // Tickets whose waiters gave up before their turn; all above serving_. Guarded by mutex_.
    std::vector<uint64_t> given_up_;
};

} // namespace detail
} // namespace pelkqelta

#endif // PELKQELTA_SESSION_TURN_HPP
