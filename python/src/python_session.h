// The extension's session: a pelkqelta::Session whose thread polls the hub and appends samples
// into StreamBuffers while Python calls gets and sets. Connection events are queued for Python
// to collect; nothing on the session's thread ever touches a Python object.
#pragma once

#include "stream_buffers.h"

#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <pelkqelta.hpp>
#include <pybind11/pybind11.h>
#include <string>
#include <utility>
#include <vector>

namespace pelkpy {

namespace py = pybind11;

// Connection events from the session's thread, waiting to be collected by Python.
class EventQueue {
  public:
    struct Event {
        std::string state;
        std::string reason;
        int attempt = 0;
        double time = 0; // seconds since the epoch
    };

    void push(const pelkqelta::ConnectionEvent& event);
    // Removes and returns every queued event; waits up to `timeout` for one when there is none.
    std::vector<Event> take(std::chrono::milliseconds timeout);

  private:
    std::mutex mutex_;
    std::condition_variable pushed_;
    std::deque<Event> events_;
};

class PythonSession {
  public:
    PythonSession(const std::string& host, bool reconnect, double first_delay, double max_delay,
                  int max_attempts);
    ~PythonSession();

    pelkqelta::Session& session();
    void stop();
    bool running();

    void attach_streams(const std::vector<std::pair<int, int>>& streams);
    void detach_streams();
    // Waits for `seconds`, or until every stream holds `wanted` samples (0: the whole time).
    void pump(double seconds, uint64_t wanted);
    std::vector<uint64_t> available();
    std::vector<uint64_t> received_samples();
    std::vector<uint64_t> received_packets();
    py::list take(int64_t limit);
    void reserve(uint64_t samples);
    py::list events(double timeout);

  private:
    std::shared_ptr<EventQueue> events_ = std::make_shared<EventQueue>();
    std::unique_ptr<pelkqelta::Session> session_;
    std::mutex buffers_mutex_;
    std::shared_ptr<StreamBuffers> buffers_;

    std::shared_ptr<StreamBuffers> buffers();
};

void bind_session(py::module_& module);

} // namespace pelkpy
