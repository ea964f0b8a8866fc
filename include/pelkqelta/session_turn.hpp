/**
 * @file pelkqelta/session_turn.hpp
 * @brief The fair lock of a Session: threads take numbered tickets and are served in order.
 */
#ifndef PELKQELTA_SESSION_TURN_HPP
#define PELKQELTA_SESSION_TURN_HPP

#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace pelkqelta {
namespace detail {

/**
 * @brief A ticket lock: whoever asks first is served first, so a caller's wait is bounded by
 *        the turns of those ahead of it rather than by luck.
 *
 * The mutex is held only to draw a ticket and to pass the turn on; a turn itself may last as
 * long as a call to the hub. Which thread holds which lock is recorded per thread, so that a
 * thread inside a turn can tell its own lock from another one.
 */
class FairLock {
  public:
    /// Waits for this thread's turn.
    void acquire() {
        std::unique_lock<std::mutex> lock(mutex_);
        const uint64_t ticket = next_ticket_++;
        served_.wait(lock, [&] { return serving_ == ticket; });
        held_by_this_thread() = this;
    }
    /// Passes the turn to the next ticket. Notifies with the mutex held: the next holder may be
    /// the last user of this lock and destroy it as soon as it gets its turn.
    void release() {
        held_by_this_thread() = nullptr;
        std::lock_guard<std::mutex> lock(mutex_);
        ++serving_;
        served_.notify_all();
    }
    /// Whether another thread has drawn a ticket after the holder's.
    bool someone_waits() {
        std::lock_guard<std::mutex> lock(mutex_);
        return next_ticket_ > serving_ + 1;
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
};

} // namespace detail
} // namespace pelkqelta

#endif // PELKQELTA_SESSION_TURN_HPP
