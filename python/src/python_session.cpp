#include "python_session.h"

#include "hub_calls.h"
#include "python_arguments.h"

#include <algorithm>
#include <pybind11/stl.h>
#include <stdexcept>
#include <string_view>
#include <thread>

namespace pelkqelta::python {

namespace {

// This thread's wait for a turn for its next calls; negative: the session's own.
thread_local std::chrono::milliseconds this_thread_call_wait{-1};

} // namespace

void EventQueue::push(const pelkqelta::ConnectionEvent& event) {
    const auto now = std::chrono::system_clock::now().time_since_epoch();
    {
        std::lock_guard<std::mutex> lock(mutex_);
        events_.push_back(Event{pelkqelta::state_name(event.state), event.reason, event.attempt,
                                std::chrono::duration<double>(now).count(), event.connection,
                                pelkqelta::cause_name(event.cause), event.host});
    }
    pushed_.notify_all();
}

std::vector<EventQueue::Event> EventQueue::take(std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> lock(mutex_);
    // The predicate covers events queued before the wait and spurious wakeups. The result is
    // ignored because a timeout simply yields an empty vector.
    pushed_.wait_for(lock, timeout, [&] { return !events_.empty(); });
    std::vector<Event> taken(events_.begin(), events_.end());
    events_.clear();
    return taken;
}

PythonSession::PythonSession(const std::string& host, bool reconnect, double first_delay,
                             double max_delay, int max_attempts, double stable_after,
                             double heartbeat_interval, double heartbeat_timeout, bool wait_for_hub,
                             double turn_wait)
    : host_(host) {
    if (max_attempts < -1) throw std::invalid_argument("max_attempts: must be 1 or more, or None");
    pelkqelta::ReconnectPolicy policy;
    policy.enabled = reconnect;
    policy.first_delay = milliseconds_of(first_delay, "first_delay");
    policy.max_delay = milliseconds_of(max_delay, "max_delay");
    policy.max_attempts = max_attempts < 0 ? pelkqelta::ReconnectPolicy::kForever : max_attempts;
    policy.stable_after = milliseconds_of(stable_after, "stable_after");
    policy.heartbeat_interval = milliseconds_of(heartbeat_interval, "heartbeat_interval");
    policy.heartbeat_timeout = milliseconds_of(heartbeat_timeout, "heartbeat_timeout");
    policy.wait_for_hub = wait_for_hub;
    policy.turn_wait = milliseconds_of(turn_wait, "turn_wait");
    turn_wait_ = policy.turn_wait;
    auto events = events_;
    auto connection = connection_;
    Unlocked unlocked("open");
    session_ = std::make_unique<pelkqelta::Session>(
        host, policy, [events, connection](const pelkqelta::ConnectionEvent& event) {
            // The lost connection is closed before the event: every later packet is the next
            // one's, numbered as the C++ Session numbers connections.
            if (event.state == pelkqelta::ConnectionState::lost)
                connection->store(static_cast<uint32_t>(event.connection + 1));
            events->push(event);
        });
}

PythonSession::~PythonSession() {
    // Joining waits for the session's thread, which never needs the GIL. Once the interpreter
    // is exiting the GIL stays held: other threads may no longer take it back.
    if (!ExitGate::closing()) {
        py::gil_scoped_release unlocked;
        session_.reset();
    } else {
        session_.reset();
    }
}

pelkqelta::Session& PythonSession::session(const char* operation) {
    if (!session_)
        throw pelkqelta::Error(pelkqelta::Error::Kind::closed, operation, "the session is closed",
                               host_);
    return *session_;
}

void PythonSession::stop() {
    Unlocked unlocked("stop");
    if (session_) session_->stop();
}

bool PythonSession::running() const noexcept {
    return session_ && session_->running();
}

bool PythonSession::connected() const noexcept {
    return session_ && session_->connected();
}

void PythonSession::set_call_wait(double seconds) {
    this_thread_call_wait =
        seconds < 0 ? std::chrono::milliseconds(-1) : milliseconds_of(seconds, "seconds");
}

std::chrono::milliseconds PythonSession::call_wait(const pelkqelta::Session&) const {
    return this_thread_call_wait.count() >= 0 ? this_thread_call_wait : turn_wait_;
}

void PythonSession::select_channels(const ChannelSelection& selection) {
    Unlocked unlocked("select channels");
    session("select channels").select_channels(selection);
}

void PythonSession::start_streaming() {
    Unlocked unlocked("start streaming");
    session("start streaming").start_streaming();
}

void PythonSession::stop_streaming() {
    Unlocked unlocked("stop streaming");
    session("stop streaming").stop_streaming();
}

std::shared_ptr<StreamBuffers>
PythonSession::attach_streams(const std::vector<std::pair<int, int>>& streams) {
    auto fresh = std::make_shared<StreamBuffers>(stream_ids(streams), connection_);
    Unlocked unlocked("register streams");
    // Locked after the GIL is released and unlocked before it is taken back, so no thread waits
    // for the GIL while holding this mutex.
    std::lock_guard<std::mutex> lock(buffers_mutex_);
    if (buffers_)
        throw std::logic_error("a stream of this session is open; close it before opening another");
    pelkqelta::Session& current = session("register streams");
    // Each callback keeps its stream's index and a share of the buffers: samples of the second
    // stream go to append(1, block), and the buffers outlive their last callback.
    for (std::size_t i = 0; i < fresh->streams().size(); ++i)
        current.on_samples(fresh->streams()[i], [fresh, i](const pelkqelta::SampleBlock& block) {
            fresh->append(i, block);
        });
    buffers_ = fresh;
    return fresh;
}

void PythonSession::detach_streams(const std::shared_ptr<StreamBuffers>& buffers) {
    Unlocked unlocked("unregister streams");
    std::lock_guard<std::mutex> lock(buffers_mutex_);
    // Closed before the comparison, so even buffers that are no longer attached end up closed and
    // a pump() waiting on them returns.
    buffers->close();
    // On a repeated detach, or after another stream was attached, the callbacks belong to someone
    // else and must stay registered.
    if (buffers != buffers_) return;
    if (session_)
        for (const pelkqelta::StreamId id : buffers_->streams())
            session_->clear_samples(id);
    buffers_.reset();
}

void PythonSession::pump(const std::shared_ptr<StreamBuffers>& buffers, double seconds,
                         uint64_t wanted) {
    // The session's thread does the receiving; this only waits, looking at the counts once a
    // millisecond while a count is awaited, so Python wakes up once per slice or target and
    // never once per packet.
    using Clock = std::chrono::steady_clock;
    const auto wait = milliseconds_of(seconds, "seconds");
    Unlocked unlocked("poll");
    const auto deadline = Clock::now() + wait;
    // A wait for time alone has nothing to look at before its end (the slices are short, so a
    // closed stream is still seen within one): it sleeps through, instead of waking each
    // millisecond with nothing to do.
    if (wanted == 0) {
        if (!(buffers && buffers->closed())) std::this_thread::sleep_until(deadline);
        return;
    }
    while (Clock::now() < deadline && !ExitGate::closing()) {
        // The emptiest stream decides: with 100 wanted and streams holding 250 and 90, the wait
        // goes on.
        if (buffers &&
            (buffers->closed() || (wanted != 0 && buffers->fewest_available() >= wanted)))
            return;
        // The last sleep is cut to the time left, so 0.4 ms before the deadline it asks for 0.4
        // ms, not 1.
        std::this_thread::sleep_for(
            std::min<Clock::duration>(std::chrono::milliseconds(1), deadline - Clock::now()));
    }
}

py::list PythonSession::events(double timeout) {
    const auto wait = milliseconds_of(timeout, "timeout");
    std::vector<EventQueue::Event> taken;
    {
        Unlocked unlocked("events");
        taken = events_->take(wait);
    }
    py::list out;
    for (const auto& event : taken)
        out.append(py::make_tuple(event.state, event.reason, event.attempt, event.time,
                                  event.connection, event.cause, event.host));
    return out;
}

void bind_session(py::module_& module) {
    py::class_<PythonSession> session(module, "Session",
                                      "The hub on a thread of its own; see pelkqelta.Session.");
    session
        .def(py::init<const std::string&, bool, double, double, int, double, double, double, bool,
                      double>(),
             py::arg("host"), py::arg("reconnect"), py::arg("first_delay"), py::arg("max_delay"),
             py::arg("max_attempts"), py::arg("stable_after"), py::arg("heartbeat_interval"),
             py::arg("heartbeat_timeout"), py::arg("wait_for_hub"), py::arg("turn_wait"))
        .def("stop", &PythonSession::stop)
        .def_property_readonly("running", &PythonSession::running)
        .def_property_readonly("connected", &PythonSession::connected)
        .def(
            "set_call_wait",
            [](PythonSession&, double seconds) { PythonSession::set_call_wait(seconds); },
            py::arg("seconds"),
            "Sets the wait for a turn of this thread's next calls (negative: the "
            "session's own).")
        .def("events", &PythonSession::events, py::arg("timeout"));
    bind_hub_calls(session);
    // The names events carry, in the order of the enumeration: the library's own, so that the
    // package checks a state given by name against exactly these.
    py::list states;
    for (int state = 0;; ++state) {
        const char* name = pelkqelta::state_name(static_cast<pelkqelta::ConnectionState>(state));
        if (std::string_view(name) == "unknown") break;
        states.append(name);
    }
    module.attr("connection_states") = py::tuple(states);
}

} // namespace pelkqelta::python
