// What the Session tests share: waiting for a condition, and a thread-safe record of the
// connection events a session reports.
#pragma once

#include <chrono>
#include <mutex>
#include <pelkqelta.hpp>
#include <string>
#include <thread>
#include <vector>

namespace pelkqelta::test::cpp {

// Waits until `done` holds or `limit` passes; returns whether it holds.
template <class Done>
bool wait_until(Done done, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

class EventLog {
  public:
    // The state callback to give the Session.
    std::function<void(const pelkqelta::ConnectionEvent&)> callback() {
        return [this](const pelkqelta::ConnectionEvent& event) {
            std::lock_guard<std::mutex> lock(mutex);
            events.push_back(event);
        };
    }
    std::vector<pelkqelta::ConnectionEvent> all() const {
        std::lock_guard<std::mutex> lock(mutex);
        return events;
    }
    bool saw(pelkqelta::ConnectionState state) const {
        for (const auto& event : all()) {
            if (event.state == state) return true;
        }
        return false;
    }
    // The states in order, e.g. "connected lost reconnecting:1 reconnected:1".
    std::string states() const {
        static const char* const names[] = {"connected", "lost", "reconnecting", "reconnected",
                                            "stopped"};
        std::string text;
        for (const auto& event : all()) {
            if (!text.empty()) text += ' ';
            text += names[static_cast<int>(event.state)];
            if (event.attempt != 0) text += ":" + std::to_string(event.attempt);
        }
        return text;
    }

  private:
    mutable std::mutex mutex;
    std::vector<pelkqelta::ConnectionEvent> events;
};

} // namespace pelkqelta::test::cpp
