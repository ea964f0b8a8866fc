#include "hub_log.h"

#include <cerrno>
#include <condition_variable>
#include <cstdarg>
#include <cstdio>
#include <deque>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <unistd.h>
#include <utility>

namespace pelkqelta::hub {
namespace {

// At most this many lines wait for the writer; a flood beyond it is counted, not kept.
constexpr size_t kQueueLimit = 4096;

logging::LogTime log_time = logging::LogTime::utc;

// The stamp of the current time and "qelta-hub: ", which start every line.
std::string line_start() {
    char stamp[logging::kLogStampSize];
    logging::write_log_stamp(log_time, stamp, sizeof stamp);
    return std::string(stamp) + "qelta-hub: ";
}

class LogQueue {
  public:
    void push(std::string line) {
        const std::lock_guard guard(lock);
        if (queue.size() >= kQueueLimit) {
            ++dropped;
            return;
        }
        take_dropped();
        queue.push_back(std::move(line));
        if (!writer_started) {
            try {
                std::thread([this] { write_lines(); }).detach();
                writer_started = true;
            } catch (const std::system_error&) {
                // No thread to be had now: the line waits, and the next one tries again.
            }
        }
        changed.notify_all();
    }

    void flush(std::chrono::milliseconds limit) {
        std::unique_lock guard(lock);
        changed.wait_for(guard, limit,
                         [this] { return queue.empty() && !writing && dropped == 0; });
    }

  private:
    // Queues the line that tells how many lines were dropped, if any were. Called with the lock.
    void take_dropped() {
        if (dropped == 0) return;
        queue.push_back(line_start() + std::to_string(dropped) +
                        " log lines dropped: standard error was not read fast enough\n");
        dropped = 0;
    }

    void write_lines() {
        std::unique_lock guard(lock);
        for (;;) {
            changed.wait(guard, [this] { return !queue.empty() || dropped != 0; });
            if (queue.empty()) take_dropped();
            std::string line = std::move(queue.front());
            queue.pop_front();
            writing = true;
            guard.unlock();
            write_all(line);
            guard.lock();
            writing = false;
            // The count of what the flood dropped follows once the queue has drained.
            if (queue.empty()) take_dropped();
            changed.notify_all();
        }
    }

    static void write_all(const std::string& line) {
        const char* data = line.data();
        size_t left = line.size();
        while (left > 0) {
            const ssize_t written = ::write(STDERR_FILENO, data, left);
            if (written < 0) {
                if (errno == EINTR) continue;
                return; // standard error is gone: nothing left to tell anyone
            }
            data += written;
            left -= static_cast<size_t>(written);
        }
    }

    std::mutex lock;
    std::condition_variable changed;
    std::deque<std::string> queue;
    size_t dropped = 0;
    bool writing = false;
    bool writer_started = false;
};

// Never destroyed: the writer may still be blocked in a write when the process exits.
LogQueue& log_queue() {
    static LogQueue* const queue = new LogQueue;
    return *queue;
}

} // namespace

void log_line(const char* format, ...) {
    std::string line = line_start();
    const size_t start = line.size();
    // Most lines fit the first try; a longer one (a replay warning naming a long path) is
    // formatted again into the room it needs.
    line.resize(start + 512);
    va_list arguments;
    va_start(arguments, format);
    va_list again;
    va_copy(again, arguments);
    const int length = std::vsnprintf(line.data() + start, 513, format, arguments);
    va_end(arguments);
    if (length > 512) {
        line.resize(start + static_cast<size_t>(length));
        std::vsnprintf(line.data() + start, static_cast<size_t>(length) + 1, format, again);
    }
    va_end(again);
    line.resize(start + (length > 0 ? static_cast<size_t>(length) : 0));
    line.push_back('\n');
    log_queue().push(std::move(line));
}

void set_log_time(logging::LogTime kind) {
    log_time = kind;
}

void flush_log(std::chrono::milliseconds limit) {
    log_queue().flush(limit);
}

} // namespace pelkqelta::hub
