/*
 * Gives Python threads one hub connection to share, with mutex_ making them take turns. Most
 * methods go through call(), which lets the GIL go, takes the mutex and refuses once the hub is
 * closed; close, detach_streams and pump lock for themselves because they need other rules.
 * Samples enter through callables that attach_streams registers, collect in a StreamBuffers while
 * the hub is being used, and leave through take as numpy arrays. Python objects are touched only
 * while the GIL is held, so arguments are decoded before the mutex is taken and results are built
 * after it is let go.
 */
#include "python_hub.h"

#include "message_bytes.h"
#include "python_arguments.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <pybind11/stl.h>

namespace pelkpy {

// The host is already a C++ string here, so nothing of Python's is touched while the GIL is
// released. If making the hub throws, the constructor fails with it, so a finished object starts
// with a hub in hub_.
PythonHub::PythonHub(const std::string& host) {
    py::gil_scoped_release unlocked;
    hub_.emplace(host);
}

void PythonHub::close() {
    py::gil_scoped_release unlocked;
    // The GIL is released before this wait; otherwise a long call on another thread would hold up
    // every Python thread, not just this one.
    std::lock_guard<std::mutex> lock(mutex_);
    // From here on call() and pump find hub_ empty and throw a closed-kind Error. A second close
    // resets what is already empty, which does nothing.
    hub_.reset();
    buffers_.reset();
}

bool PythonHub::closed() {
    py::gil_scoped_release unlocked;
    // The lock keeps this look at hub_ from racing with a close() on another thread.
    std::lock_guard<std::mutex> lock(mutex_);
    return !hub_.has_value();
}

void PythonHub::attach_streams(const std::vector<std::pair<int, int>>& streams) {
    // Made before the hub is touched: a kind or index out of range throws here, and the streams
    // attached earlier stay as they were.
    auto buffers = std::make_shared<StreamBuffers>(stream_ids(streams), false);
    call("register streams", [&](pelkqelta::Hub& hub) {
        // The earlier callables go first. A stream that is in both the old and the new set would
        // otherwise lose its new callable to this clearing.
        if (buffers_)
            for (const pelkqelta::StreamId id : buffers_->streams())
                hub.clear_samples(id);
        // The position i ties a callable to its slot: the samples of streams()[i] are appended to
        // buffer i, and take later relies on the same order.
        for (std::size_t i = 0; i < buffers->streams().size(); ++i) {
            // The callable owns its buffers, so they outlive any packet it is handed.
            hub.on_samples(
                buffers->streams()[i],
                [buffers, i](const pelkqelta::SampleBlock& block) { buffers->append(i, block); });
        }
        buffers_ = buffers;
    });
}

void PythonHub::detach_streams() {
    py::gil_scoped_release unlocked;
    std::lock_guard<std::mutex> lock(mutex_);
    // Does not use call(), which would throw on a closed hub: detaching after close() has nothing
    // to unregister and simply succeeds, as does detaching twice.
    if (hub_ && buffers_)
        for (const pelkqelta::StreamId id : buffers_->streams())
            hub_->clear_samples(id);
    buffers_.reset();
}

void PythonHub::poll(double seconds) {
    // A single wait under the mutex, so other calls on this hub get their turn when it ends; pump
    // is the one that lets them in between. Fractions round up: 0.0015 seconds polls for 2 ms.
    call("poll", [&](pelkqelta::Hub& hub) { hub.poll(milliseconds_of(seconds)); });
}

// Repeats short polls until the time is over or the buffers hold enough. The deadline is fixed
// once at the start, so time spent waiting for the mutex counts against it too. With 0 seconds the
// deadline has already come at the first check, and the hub is not polled at all.
void PythonHub::pump(double seconds, uint64_t wanted) {
    using Clock = std::chrono::steady_clock;
    constexpr auto kStep = std::chrono::milliseconds(1);
    py::gil_scoped_release unlocked;
    const auto deadline = Clock::now() + milliseconds_of(seconds);
    for (;;) {
        const auto now = Clock::now();
        if (now >= deadline) return;
        // Rounded up, since a remainder below a millisecond would otherwise become a wait of 0:
        // with 0.3 ms left, the step is still 1 ms.
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - now);
        // The mutex is let go between steps, so other threads' calls get their turn.
        std::lock_guard<std::mutex> lock(mutex_);
        // Checked in every step, because another thread may have closed the hub while the mutex
        // was free.
        if (!hub_)
            throw pelkqelta::Error(pelkqelta::Error::Kind::closed, "poll", "the hub is closed");
        hub_->poll(std::min(left, kStep));
        // Looked at after the poll, so a pump with time left polls at least once even if enough
        // samples were there before. The stream with the fewest samples decides: with 500 and 200
        // held and 300 wanted, polling goes on. A wanted of 0 turns this exit off.
        if (wanted != 0 && buffers_ && buffers_->fewest_available() >= wanted) return;
    }
}

std::vector<uint64_t> PythonHub::available() {
    return call("read streams", [&](pelkqelta::Hub&) {
        // No attached streams gives an empty list, while a closed hub is an error from call().
        // Holding the mutex keeps the counts from being read while a callable is appending.
        return buffers_ ? buffers_->available() : std::vector<uint64_t>{};
    });
}

std::vector<uint64_t> PythonHub::received_samples() {
    return call("read streams", [&](pelkqelta::Hub&) {
        return buffers_ ? buffers_->received_samples() : std::vector<uint64_t>{};
    });
}

std::vector<uint64_t> PythonHub::received_packets() {
    return call("read streams", [&](pelkqelta::Hub&) {
        return buffers_ ? buffers_->received_packets() : std::vector<uint64_t>{};
    });
}

void PythonHub::reserve(uint64_t samples) {
    call("read streams", [&](pelkqelta::Hub&) {
        // Without attached streams the request is dropped; it is not remembered for a later
        // attach_streams.
        if (buffers_) buffers_->reserve(samples);
    });
}

py::list PythonHub::take(int64_t limit) {
    std::vector<pelkqelta::StreamId> streams;
    auto taken = call("read streams", [&](pelkqelta::Hub&) {
        if (!buffers_) return std::vector<SampleBytes>{};
        // Copied under the same lock as the samples. Another thread may attach other streams as
        // soon as the mutex is free, and the kinds used below must still belong to these buffers.
        streams = buffers_->streams();
        return buffers_->take(limit);
    });
    // Back under the GIL, which making Python lists and arrays needs. The list has one array per
    // stream in attach order, and is empty when none are attached.
    py::list arrays;
    for (std::size_t i = 0; i < taken.size(); ++i)
        arrays.append(
            to_array(std::move(taken[i]),
                     static_cast<std::size_t>(pelkqelta::bytes_per_sample(streams[i].kind()))));
    return arrays;
}

void bind_hub(py::module_& module) {
    using pelkqelta::Hub;
    // The getters and setters below share one pattern. A setter turns its bytes into a message
    // before call(), while the GIL is held, so bytes of the wrong length raise ValueError without
    // reaching the hub. A getter copies the message out of call() and makes the Python bytes
    // afterwards. The text given to call() names the operation in its errors.
    py::class_<PythonHub>(module, "Hub", "Connection to one hub; see pelkqelta.Hub.")
        .def(py::init<const std::string&>(), py::arg("host"))
        .def("close", &PythonHub::close)
        .def_property_readonly("closed", &PythonHub::closed)
        .def("device_info",
             [](PythonHub& self) {
                 const auto info = self.call("get device information",
                                             [](Hub& hub) { return hub.device_info(); });
                 // The record comes as a container of bytes rather than a message structure, so
                 // its data and size are used directly instead of message_to_bytes.
                 return py::bytes(reinterpret_cast<const char*>(info.data()), info.size());
             })
        .def("get_config",
             [](PythonHub& self) {
                 return message_to_bytes(
                     self.call("get configuration", [](Hub& hub) { return hub.config(); }));
             })
        .def("set_config",
             [](PythonHub& self, const py::bytes& bytes) {
                 const auto message = message_from_bytes<Config>(bytes, "Config");
                 self.call("set configuration", [&](Hub& hub) { hub.set(message); });
             })
        .def("get_dsp_parameters",
             [](PythonHub& self) {
                 return message_to_bytes(self.call("get DSP parameters",
                                                   [](Hub& hub) { return hub.dsp_parameters(); }));
             })
        .def("set_dsp_parameters",
             [](PythonHub& self, const py::bytes& bytes) {
                 const auto message = message_from_bytes<DspParameters>(bytes, "DspParameters");
                 self.call("set DSP parameters", [&](Hub& hub) { hub.set(message); });
             })
        .def("get_filterblock_settings",
             [](PythonHub& self) {
                 return message_to_bytes(self.call("get filter-block settings", [](Hub& hub) {
                     return hub.filterblock_settings();
                 }));
             })
        .def("set_filterblock_settings",
             [](PythonHub& self, const py::bytes& bytes) {
                 const auto message =
                     message_from_bytes<FilterblockSettings>(bytes, "FilterblockSettings");
                 self.call("set filter-block settings", [&](Hub& hub) { hub.set(message); });
             })
        .def("select_channels",
             [](PythonHub& self, const py::bytes& bytes) {
                 const auto message =
                     message_from_bytes<ChannelSelection>(bytes, "ChannelSelection");
                 self.call("select channels", [&](Hub& hub) { hub.select_channels(message); });
             })
        .def("sensor_control",
             [](PythonHub& self, const py::bytes& bytes) {
                 const auto message = message_from_bytes<SensorControl>(bytes, "SensorControl");
                 self.call("sensor control", [&](Hub& hub) { hub.sensor_control(message); });
             })
        .def("get_sensor_info",
             [](PythonHub& self) {
                 return message_to_bytes(self.call("get sensor information",
                                                   [](Hub& hub) { return hub.sensor_info(); }));
             })
        .def("get_loss_stats",
             [](PythonHub& self) {
                 return message_to_bytes(
                     self.call("get loss statistics", [](Hub& hub) { return hub.loss_stats(); }));
             })
        .def("heartbeat",
             [](PythonHub& self) { self.call("heartbeat", [](Hub& hub) { hub.heartbeat(); }); })
        .def("start_streaming",
             [](PythonHub& self) {
                 self.call("start streaming", [](Hub& hub) { hub.start_streaming(); });
             })
        .def("stop_streaming",
             [](PythonHub& self) {
                 self.call("stop streaming", [](Hub& hub) { hub.stop_streaming(); });
             })
        .def("jump_to_bootloader",
             [](PythonHub& self) {
                 self.call("jump to bootloader", [](Hub& hub) { hub.jump_to_bootloader(); });
             })
        .def("poll", &PythonHub::poll, py::arg("seconds"))
        .def("attach_streams", &PythonHub::attach_streams, py::arg("streams"))
        .def("detach_streams", &PythonHub::detach_streams)
        .def("pump", &PythonHub::pump, py::arg("seconds"), py::arg("wanted"))
        .def("available", &PythonHub::available)
        .def("received_samples", &PythonHub::received_samples)
        .def("received_packets", &PythonHub::received_packets)
        .def("take", &PythonHub::take, py::arg("limit"))
        .def("reserve", &PythonHub::reserve, py::arg("samples"));
}

} // namespace pelkpy
