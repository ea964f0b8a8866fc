// The extension's session: a pelkqelta::Session whose thread polls the hub and appends samples
// into StreamBuffers while Python calls gets and sets. Connection events are queued for Python
// to collect; nothing on the session's thread ever touches a Python object.
#pragma once

#include "exit_gate.h"
#include "stream_buffers.h"

#include <atomic>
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

namespace pelkqelta::python {

namespace py = pybind11;

// Connection events from the session's thread, waiting to be collected by Python.
class EventQueue {
  public:
    struct Event {
        std::string state;
        std::string reason;
        int attempt = 0;
        double time = 0; // seconds since the epoch
        uint64_t connection = 0;
        std::string cause;
        std::string host;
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
    // The policy's values in seconds; max_attempts -1 never gives up, turn_wait 0 waits as long
    // as it takes.
    PythonSession(const std::string& host, bool reconnect, double first_delay, double max_delay,
                  int max_attempts, double stable_after, double heartbeat_interval,
                  double heartbeat_timeout, bool wait_for_hub, double turn_wait);
    ~PythonSession();

    void stop();
    bool running() const noexcept;
    bool connected() const noexcept;

    // Sets the wait for a turn of this thread's next calls (seconds; negative: the session's).
    static void set_call_wait(double seconds);

    // Runs f(Hub&) without the GIL, in turn with the session's thread: at once refused while
    // the session knows its connection is down, as the C++ Session's calls are, and waiting
    // for the turn at most as long as this thread's call wait or the session's turn_wait says.
    template <class F>
    auto call(const char* operation, F&& f) {
        Unlocked unlocked(operation);
        pelkqelta::Session& current = session(operation);
        if (!current.connected())
            throw pelkqelta::Error(pelkqelta::Error::Kind::closed, operation, "not connected",
                                   current.host());
        // A turn that does not come is this call's timeout, named as the call, not as the
        // with_hub beneath it.
        bool in_turn = false;
        try {
            return current.within(call_wait(current)).with_hub([&](pelkqelta::Hub& hub) {
                in_turn = true;
                return f(hub);
            });
        } catch (const pelkqelta::TimeoutError& error) {
            if (in_turn) throw;
            throw pelkqelta::TimeoutError(operation, error.library_text(), current.host());
        }
    }

    void select_channels(const ChannelSelection& selection);
    void start_streaming();
    void stop_streaming();

    std::shared_ptr<StreamBuffers> attach_streams(const std::vector<std::pair<int, int>>& streams);
    void detach_streams(const std::shared_ptr<StreamBuffers>& buffers);
    // Waits for `seconds`, or until every stream of `buffers` holds `wanted` samples (0: the
    // whole time), the buffers are closed or the interpreter is exiting.
    void pump(const std::shared_ptr<StreamBuffers>& buffers, double seconds, uint64_t wanted);
    py::list events(double timeout);

  private:
    std::shared_ptr<EventQueue> events_ = std::make_shared<EventQueue>();
    // The connection the next packets come from, counted from 1 as the C++ Session counts them;
    // the session's thread sets it before the next one's packets.
    std::shared_ptr<std::atomic<uint32_t>> connection_ = std::make_shared<std::atomic<uint32_t>>(1);
    std::unique_ptr<pelkqelta::Session> session_;
    std::mutex buffers_mutex_;
    std::shared_ptr<StreamBuffers> buffers_;

    pelkqelta::Session& session(const char* operation);
    std::chrono::milliseconds call_wait(const pelkqelta::Session& current) const;

    std::string host_;
    std::chrono::milliseconds turn_wait_{0};
};

void bind_session(py::module_& module);

} // namespace pelkqelta::python
