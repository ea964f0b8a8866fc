/*
 * Opens, drives and closes one hub connection for Python threads. Methods that use the hub enter
 * an Unlocked scope first and take the mutex second, so the mutex is free again before the GIL is
 * taken back. Attached buffers fill from callables that run inside hub calls, chiefly while pump
 * polls; detaching or closing ends the set.
 */
#include "python_hub.h"

#include "hub_calls.h"
#include "python_arguments.h"

#include <algorithm>
#include <chrono>
#include <pybind11/stl.h>
#include <stdexcept>

namespace pelkqelta::python {

PythonHub::PythonHub(const std::string& host) : host_(host) {
    Unlocked unlocked("open");
    hub_.emplace(host);
}

void PythonHub::close() {
    Unlocked unlocked("close");
    std::lock_guard<std::mutex> lock(*mutex_);
    closed_.store(true);
    hub_.reset();
    if (buffers_) buffers_->close();
    buffers_.reset();
}

void PythonHub::select_channels(const ChannelSelection& selection) {
    call("select channels", [&](pelkqelta::Hub& hub) { hub.select_channels(selection); });
}

void PythonHub::start_streaming() {
    call("start streaming", [](pelkqelta::Hub& hub) { hub.start_streaming(); });
}

void PythonHub::stop_streaming() {
    call("stop streaming", [](pelkqelta::Hub& hub) { hub.stop_streaming(); });
}

std::shared_ptr<StreamBuffers>
PythonHub::attach_streams(const std::vector<std::pair<int, int>>& streams) {
    // Built before call() releases the GIL, so a bad kind or index throws before the hub is
    // touched.
    auto buffers = std::make_shared<StreamBuffers>(stream_ids(streams), connection_, mutex_);
    call("register streams", [&](pelkqelta::Hub& hub) {
        if (buffers_)
            throw std::logic_error("a stream of this hub is open; close it before opening another");
        for (std::size_t i = 0; i < buffers->streams().size(); ++i) {
            // The callable owns its buffers, so they outlive any packet it is handed.
            hub.on_samples(
                buffers->streams()[i],
                [buffers, i](const pelkqelta::SampleBlock& block) { buffers->append(i, block); });
        }
        buffers_ = buffers;
    });
    return buffers;
}

void PythonHub::detach_streams(const std::shared_ptr<StreamBuffers>& buffers) {
    Unlocked unlocked("unregister streams");
    std::lock_guard<std::mutex> lock(*mutex_);
    buffers->close();
    // A set that is no longer the attached one is only closed, since clearing its streams could
    // unregister callables of a newer set.
    if (buffers != buffers_) return;
    if (hub_)
        for (const pelkqelta::StreamId id : buffers_->streams())
            hub_->clear_samples(id);
    buffers_.reset();
}

void PythonHub::poll(double seconds) {
    pump(nullptr, seconds, 0);
}

void PythonHub::pump(const std::shared_ptr<StreamBuffers>& buffers, double seconds,
                     uint64_t wanted) {
    using Clock = std::chrono::steady_clock;
    constexpr auto kStep = std::chrono::milliseconds(1);
    const auto wait = milliseconds_of(seconds, "seconds");
    Unlocked unlocked("poll");
    const auto deadline = Clock::now() + wait;
    for (bool first = true;; first = false) {
        const auto now = Clock::now();
        // The first pass ignores the deadline, so a wait of 0 seconds still polls once.
        if ((now >= deadline && !first) || ExitGate::closing()) return;
        // Rounding up keeps the last fraction of a millisecond from becoming a run of zero-length
        // polls: 0.4 ms left polls for 1 ms.
        const auto left = std::max(std::chrono::milliseconds(0),
                                   std::chrono::ceil<std::chrono::milliseconds>(deadline - now));
        // The mutex is let go between steps, so other threads' calls get their turn.
        std::lock_guard<std::mutex> lock(*mutex_);
        // Tested on each step, because another thread can close the hub while the mutex is free.
        if (!hub_)
            throw pelkqelta::Error(pelkqelta::Error::Kind::closed, "poll", "the hub is closed",
                                   host_);
        if (buffers_) buffers_->next_step(true);
        hub_->poll(std::min(left, kStep));
        // Read under the same lock as the poll that filled the buffers. With `wanted` 0 only a
        // closed set ends the wait early.
        if (buffers &&
            (buffers->closed() || (wanted != 0 && buffers->fewest_available_guarded() >= wanted)))
            return;
    }
}

void bind_hub(py::module_& module) {
    py::class_<PythonHub> hub(module, "Hub", "Connection to one hub; see pelkqelta.Hub.");
    hub.def(py::init<const std::string&>(), py::arg("host"))
        .def("close", &PythonHub::close)
        .def_property_readonly("closed", &PythonHub::closed)
        .def("poll", &PythonHub::poll, py::arg("seconds"));
    module.attr("calls") = bind_hub_calls(hub);
}

} // namespace pelkqelta::python
