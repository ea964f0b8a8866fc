// The extension's hub: a pelkqelta::Hub used from Python. Every call releases the GIL (a get or
// set can run sample callables, which never touch Python) and takes the hub's mutex, so Python
// threads sharing one hub take turns inside the handle. Waits (poll, pump) take the mutex a
// millisecond at a time, so other threads' calls get their turn within a few milliseconds.
#pragma once

#include "exit_gate.h"
#include "stream_buffers.h"

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <pelkqelta.hpp>
#include <pybind11/pybind11.h>
#include <string>
#include <utility>
#include <vector>

namespace pelkqelta::python {

namespace py = pybind11;

class PythonHub {
  public:
    explicit PythonHub(const std::string& host);

    void close();
    // Reads a flag: never waits for a call in flight.
    bool closed() const noexcept { return closed_.load(); }

    // Runs f(Hub&) without the GIL, under the hub's mutex.
    template <class F>
    auto call(const char* operation, F&& f) {
        Unlocked unlocked(operation);
        std::lock_guard<std::mutex> lock(*mutex_);
        if (!hub_)
            throw pelkqelta::Error(pelkqelta::Error::Kind::closed, operation, "the hub is closed",
                                   host_);
        if (buffers_) buffers_->next_step(false);
        return f(*hub_);
    }

    void select_channels(const ChannelSelection& selection);
    void start_streaming();
    void stop_streaming();

    // Registers a buffer-appending callable for each stream and returns their buffers; refuses
    // while an earlier set is attached.
    std::shared_ptr<StreamBuffers> attach_streams(const std::vector<std::pair<int, int>>& streams);
    // Unregisters `buffers` (if they are still attached) and closes them.
    void detach_streams(const std::shared_ptr<StreamBuffers>& buffers);
    // Polls for `seconds` (the sample callables run in here), a millisecond at a time, and
    // returns early once every stream of `buffers` holds `wanted` samples (0: the whole time)
    // or the interpreter is exiting.
    void pump(const std::shared_ptr<StreamBuffers>& buffers, double seconds, uint64_t wanted);
    void poll(double seconds);

  private:
    // Shared with the stream buffers, whose callables run under it.
    std::shared_ptr<std::mutex> mutex_ = std::make_shared<std::mutex>();
    std::optional<pelkqelta::Hub> hub_;
    std::string host_; // for the errors of a closed hub
    std::atomic<bool> closed_{false};
    std::shared_ptr<StreamBuffers> buffers_;
    // A Hub never reconnects: every packet comes over connection 1, the first, as a Session
    // counts them.
    std::shared_ptr<const std::atomic<uint32_t>> connection_ =
        std::make_shared<const std::atomic<uint32_t>>(1);
};

void bind_hub(py::module_& module);

} // namespace pelkqelta::python
