// The extension's hub: a pelkqelta::Hub used from Python. Every call releases the GIL (a get or
// set can run sample callables, which never touch Python) and takes the hub's mutex, so Python
// threads sharing one hub take turns inside the handle. Streams append into StreamBuffers.
#pragma once

#include "stream_buffers.h"

#include <memory>
#include <mutex>
#include <optional>
#include <pelkqelta.hpp>
#include <pybind11/pybind11.h>
#include <string>
#include <utility>
#include <vector>

namespace pelkpy {

namespace py = pybind11;

class PythonHub {
  public:
    explicit PythonHub(const std::string& host);

    void close();
    bool closed();

    // Runs f(Hub&) without the GIL, under the hub's mutex.
    template <class F>
    auto call(const char* operation, F&& f) {
        py::gil_scoped_release unlocked;
        std::lock_guard<std::mutex> lock(mutex_);
        if (!hub_)
            throw pelkqelta::Error(pelkqelta::Error::Kind::closed, operation, "the hub is closed");
        return f(*hub_);
    }

    // Registers a buffer-appending callable for each stream, replacing any earlier set.
    void attach_streams(const std::vector<std::pair<int, int>>& streams);
    void detach_streams();
    // Polls for `seconds` (the sample callables run in here), in steps of a millisecond so that
    // it returns as soon as every stream holds `wanted` samples (0: the whole time).
    void pump(double seconds, uint64_t wanted);
    void poll(double seconds);
    std::vector<uint64_t> available();
    std::vector<uint64_t> received_samples();
    std::vector<uint64_t> received_packets();
    py::list take(int64_t limit);
    void reserve(uint64_t samples);

  private:
    std::mutex mutex_;
    std::optional<pelkqelta::Hub> hub_;
    std::shared_ptr<StreamBuffers> buffers_;
};

void bind_hub(py::module_& module);

} // namespace pelkpy
