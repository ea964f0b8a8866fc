#include "python_session.h"

#include "message_bytes.h"
#include "python_arguments.h"

#include <algorithm>
#include <cmath>
#include <pybind11/stl.h>
#include <thread>

namespace pelkpy {

namespace {

const char* state_name(pelkqelta::ConnectionState state) {
    switch (state) {
    case pelkqelta::ConnectionState::connected:
        return "connected";
    case pelkqelta::ConnectionState::lost:
        return "lost";
    case pelkqelta::ConnectionState::reconnecting:
        return "reconnecting";
    case pelkqelta::ConnectionState::reconnected:
        return "reconnected";
    case pelkqelta::ConnectionState::stopped:
        return "stopped";
    }
    return "unknown";
}

} // namespace

void EventQueue::push(const pelkqelta::ConnectionEvent& event) {
    const auto now = std::chrono::system_clock::now().time_since_epoch();
    {
        std::lock_guard<std::mutex> lock(mutex_);
        events_.push_back(Event{state_name(event.state), event.reason, event.attempt,
                                std::chrono::duration<double>(now).count()});
    }
    pushed_.notify_all();
}

std::vector<EventQueue::Event> EventQueue::take(std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> lock(mutex_);
    pushed_.wait_for(lock, timeout, [&] { return !events_.empty(); });
    std::vector<Event> taken(events_.begin(), events_.end());
    events_.clear();
    return taken;
}

PythonSession::PythonSession(const std::string& host, bool reconnect, double first_delay,
                             double max_delay, int max_attempts) {
    pelkqelta::ReconnectPolicy policy;
    policy.enabled = reconnect;
    policy.first_delay = milliseconds_of(first_delay);
    policy.max_delay = milliseconds_of(max_delay);
    policy.max_attempts = max_attempts;
    auto events = events_;
    py::gil_scoped_release unlocked;
    session_ = std::make_unique<pelkqelta::Session>(
        host, policy, [events](const pelkqelta::ConnectionEvent& event) { events->push(event); });
}

PythonSession::~PythonSession() {
    // Joining waits for the session's thread, which never needs the GIL.
    py::gil_scoped_release unlocked;
    session_.reset();
}

pelkqelta::Session& PythonSession::session() {
    if (!session_)
        throw pelkqelta::Error(pelkqelta::Error::Kind::closed, "session", "the session is closed");
    return *session_;
}

void PythonSession::stop() {
    py::gil_scoped_release unlocked;
    if (session_) session_->stop();
}

bool PythonSession::running() {
    return session_ && session_->running();
}

std::shared_ptr<StreamBuffers> PythonSession::buffers() {
    std::lock_guard<std::mutex> lock(buffers_mutex_);
    return buffers_;
}

void PythonSession::attach_streams(const std::vector<std::pair<int, int>>& streams) {
    auto fresh = std::make_shared<StreamBuffers>(stream_ids(streams), true);
    py::gil_scoped_release unlocked;
    detach_streams();
    for (std::size_t i = 0; i < fresh->streams().size(); ++i)
        session().on_samples(fresh->streams()[i], [fresh, i](const pelkqelta::SampleBlock& block) {
            fresh->append(i, block);
        });
    std::lock_guard<std::mutex> lock(buffers_mutex_);
    buffers_ = fresh;
}

void PythonSession::detach_streams() {
    std::shared_ptr<StreamBuffers> old;
    {
        std::lock_guard<std::mutex> lock(buffers_mutex_);
        old = std::move(buffers_);
    }
    if (old && session_)
        for (const pelkqelta::StreamId id : old->streams())
            session_->clear_samples(id);
}

void PythonSession::pump(double seconds, uint64_t wanted) {
    // The session's thread does the receiving; this only waits, looking at the counts once a
    // millisecond, so Python wakes up once per slice or target and never once per packet.
    using Clock = std::chrono::steady_clock;
    const auto current = buffers();
    py::gil_scoped_release unlocked;
    const auto deadline = Clock::now() + milliseconds_of(seconds);
    while (Clock::now() < deadline) {
        if (wanted != 0 && current && current->fewest_available() >= wanted) return;
        std::this_thread::sleep_for(
            std::min<Clock::duration>(std::chrono::milliseconds(1), deadline - Clock::now()));
    }
}

std::vector<uint64_t> PythonSession::available() {
    const auto current = buffers();
    return current ? current->available() : std::vector<uint64_t>{};
}

std::vector<uint64_t> PythonSession::received_samples() {
    const auto current = buffers();
    return current ? current->received_samples() : std::vector<uint64_t>{};
}

std::vector<uint64_t> PythonSession::received_packets() {
    const auto current = buffers();
    return current ? current->received_packets() : std::vector<uint64_t>{};
}

void PythonSession::reserve(uint64_t samples) {
    const auto current = buffers();
    py::gil_scoped_release unlocked;
    if (current) current->reserve(samples);
}

py::list PythonSession::take(int64_t limit) {
    const auto current = buffers();
    py::list arrays;
    if (!current) return arrays;
    std::vector<SampleBytes> taken;
    {
        py::gil_scoped_release unlocked;
        taken = current->take(limit);
    }
    for (std::size_t i = 0; i < taken.size(); ++i)
        arrays.append(to_array(
            std::move(taken[i]),
            static_cast<std::size_t>(pelkqelta::bytes_per_sample(current->streams()[i].kind()))));
    return arrays;
}

py::list PythonSession::events(double timeout) {
    std::vector<EventQueue::Event> taken;
    {
        py::gil_scoped_release unlocked;
        taken = events_->take(milliseconds_of(timeout));
    }
    py::list out;
    for (const auto& event : taken)
        out.append(py::make_tuple(event.state, event.reason, event.attempt, event.time));
    return out;
}

void bind_session(py::module_& module) {
    using pelkqelta::Hub;
    // Every hub call runs through Session::with_hub, serialised with the session's poll loop;
    // channel selection and streaming go through the session so that a reconnect re-applies them.
    const auto with_hub = [](PythonSession& self, auto f) {
        py::gil_scoped_release unlocked;
        return self.session().with_hub(f);
    };
    py::class_<PythonSession>(module, "Session",
                              "The hub on a thread of its own; see pelkqelta.Session.")
        .def(py::init<const std::string&, bool, double, double, int>(), py::arg("host"),
             py::arg("reconnect"), py::arg("first_delay"), py::arg("max_delay"),
             py::arg("max_attempts"))
        .def("stop", &PythonSession::stop)
        .def_property_readonly("running", &PythonSession::running)
        .def("device_info",
             [with_hub](PythonSession& self) {
                 const auto info = with_hub(self, [](Hub& hub) { return hub.device_info(); });
                 return py::bytes(reinterpret_cast<const char*>(info.data()), info.size());
             })
        .def("get_config",
             [with_hub](PythonSession& self) {
                 return message_to_bytes(with_hub(self, [](Hub& hub) { return hub.config(); }));
             })
        .def("set_config",
             [with_hub](PythonSession& self, const py::bytes& bytes) {
                 const auto message = message_from_bytes<Config>(bytes, "Config");
                 with_hub(self, [&](Hub& hub) { hub.set(message); });
             })
        .def("get_dsp_parameters",
             [with_hub](PythonSession& self) {
                 return message_to_bytes(
                     with_hub(self, [](Hub& hub) { return hub.dsp_parameters(); }));
             })
        .def("set_dsp_parameters",
             [with_hub](PythonSession& self, const py::bytes& bytes) {
                 const auto message = message_from_bytes<DspParameters>(bytes, "DspParameters");
                 with_hub(self, [&](Hub& hub) { hub.set(message); });
             })
        .def("get_filterblock_settings",
             [with_hub](PythonSession& self) {
                 return message_to_bytes(
                     with_hub(self, [](Hub& hub) { return hub.filterblock_settings(); }));
             })
        .def("set_filterblock_settings",
             [with_hub](PythonSession& self, const py::bytes& bytes) {
                 const auto message =
                     message_from_bytes<FilterblockSettings>(bytes, "FilterblockSettings");
                 with_hub(self, [&](Hub& hub) { hub.set(message); });
             })
        .def("select_channels",
             [](PythonSession& self, const py::bytes& bytes) {
                 const auto message =
                     message_from_bytes<ChannelSelection>(bytes, "ChannelSelection");
                 py::gil_scoped_release unlocked;
                 self.session().select_channels(message);
             })
        .def("sensor_control",
             [with_hub](PythonSession& self, const py::bytes& bytes) {
                 const auto message = message_from_bytes<SensorControl>(bytes, "SensorControl");
                 with_hub(self, [&](Hub& hub) { hub.sensor_control(message); });
             })
        .def("get_sensor_info",
             [with_hub](PythonSession& self) {
                 return message_to_bytes(
                     with_hub(self, [](Hub& hub) { return hub.sensor_info(); }));
             })
        .def("get_loss_stats",
             [with_hub](PythonSession& self) {
                 return message_to_bytes(with_hub(self, [](Hub& hub) { return hub.loss_stats(); }));
             })
        .def("heartbeat",
             [with_hub](PythonSession& self) { with_hub(self, [](Hub& hub) { hub.heartbeat(); }); })
        .def("start_streaming",
             [](PythonSession& self) {
                 py::gil_scoped_release unlocked;
                 self.session().start_streaming();
             })
        .def("stop_streaming",
             [](PythonSession& self) {
                 py::gil_scoped_release unlocked;
                 self.session().stop_streaming();
             })
        .def("jump_to_bootloader",
             [with_hub](PythonSession& self) {
                 with_hub(self, [](Hub& hub) { hub.jump_to_bootloader(); });
             })
        .def("attach_streams", &PythonSession::attach_streams, py::arg("streams"))
        .def("detach_streams",
             [](PythonSession& self) {
                 py::gil_scoped_release unlocked;
                 self.detach_streams();
             })
        .def("pump", &PythonSession::pump, py::arg("seconds"), py::arg("wanted"))
        .def("available", &PythonSession::available)
        .def("received_samples", &PythonSession::received_samples)
        .def("received_packets", &PythonSession::received_packets)
        .def("take", &PythonSession::take, py::arg("limit"))
        .def("reserve", &PythonSession::reserve, py::arg("samples"))
        .def("events", &PythonSession::events, py::arg("timeout"));
}

} // namespace pelkpy
