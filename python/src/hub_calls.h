// The hub calls that the extension's Hub and Session share, bound to either through one
// template. Each call is written once here; the list it leaves in `calls` (name, kind, message,
// argument, summary) is what the Python layer builds its methods from.
//
// A Core provides call(operation, f), which runs f(pelkqelta::Hub&) without the GIL and in turn
// with the core's other users, and select_channels, start_streaming and stop_streaming, which a
// Session routes through itself so that a reconnect repeats them.
#pragma once

#include "message_bytes.h"

#include <pelkqelta.hpp>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

namespace pelkqelta::python {

namespace py = pybind11;

template <class Core>
class HubCallBinder {
  public:
    HubCallBinder(py::class_<Core>& cls, py::list& table) : cls_(cls), table_(table) {}

    // A read: name() -> the message's bytes.
    template <class Read>
    void get(const char* name, const char* message, const char* operation, const char* summary,
             Read read) {
        cls_.def(
            name,
            [operation, read](Core& self) {
                return message_to_bytes(
                    self.call(operation, [&](pelkqelta::Hub& hub) { return read(hub); }));
            },
            summary);
        record(name, "get", message, "", summary);
    }

    // A write: name(bytes of Message).
    template <class Message, class Write>
    void set(const char* name, const char* message, const char* argument, const char* summary,
             Write write) {
        cls_.def(
            name,
            [message, write](Core& self, const py::bytes& bytes) {
                write(self, message_from_bytes<Message>(bytes, message));
            },
            py::arg(argument), summary);
        record(name, "set", message, argument, summary);
    }

    // A command without arguments or answer.
    template <class Do>
    void command(const char* name, const char* summary, Do run) {
        cls_.def(
            name, [run](Core& self) { run(self); }, summary);
        record(name, "do", "", "", summary);
    }

  private:
    void record(const char* name, const char* kind, const char* message, const char* argument,
                const char* summary) {
        table_.append(py::make_tuple(name, kind, message, argument, summary));
    }

    py::class_<Core>& cls_;
    py::list& table_;
};

// The Core's own wrappers for the calls that go through it rather than straight to the hub.
template <class Core, class Hub = pelkqelta::Hub>
py::list bind_hub_calls(py::class_<Core>& cls) {
    py::list table;
    HubCallBinder<Core> b(cls, table);
    const auto on_hub = [](const char* operation, auto f) {
        return [operation, f](Core& self, const auto& message) {
            self.call(operation, [&](Hub& hub) { f(hub, message); });
        };
    };
    b.get("get_device_info", "DeviceInfo", "get device information",
          "The hub's 92-byte device-information record, unchanged.",
          [](Hub& hub) { return hub.device_info(); });
    b.get("get_config", "Config", "get configuration", "Reads the configuration.",
          [](Hub& hub) { return hub.config(); });
    b.template set<Config>("set_config", "Config", "config",
                           "Writes the configuration (a Config or its dict form).",
                           on_hub("set configuration", [](Hub& h, const Config& m) { h.set(m); }));
    b.get("get_dsp_parameters", "DspParameters", "get DSP parameters", "Reads the DSP parameters.",
          [](Hub& hub) { return hub.dsp_parameters(); });
    b.template set<DspParameters>(
        "set_dsp_parameters", "DspParameters", "parameters", "Writes the DSP parameters.",
        on_hub("set DSP parameters", [](Hub& h, const DspParameters& m) { h.set(m); }));
    b.get("get_filterblock_settings", "FilterblockSettings", "get filter-block settings",
          "Reads the filter-block settings.", [](Hub& hub) { return hub.filterblock_settings(); });
    b.template set<FilterblockSettings>(
        "set_filterblock_settings", "FilterblockSettings", "settings",
        "Writes the filter-block settings.",
        on_hub("set filter-block settings",
               [](Hub& h, const FilterblockSettings& m) { h.set(m); }));
    b.template set<ChannelSelection>(
        "select_channels", "ChannelSelection", "selection",
        "Writes the channel selection (entry f1 = kind*4 + index, f2 = on).",
        [](Core& self, const ChannelSelection& m) { self.select_channels(m); });
    b.template set<SensorControl>(
        "sensor_control", "SensorControl", "control", "Sends a sensor-control message.",
        on_hub("sensor control", [](Hub& h, const SensorControl& m) { h.sensor_control(m); }));
    b.get("get_sensor_info", "SensorInfo", "get sensor information",
          "Reads the sensor information.", [](Hub& hub) { return hub.sensor_info(); });
    b.get("get_loss_stats", "LossStats", "get loss statistics", "Reads the loss statistics.",
          [](Hub& hub) { return hub.loss_stats(); });
    b.command("heartbeat", "Sends a heartbeat; its answer is taken in by the next call that reads.",
              [](Core& self) { self.call("heartbeat", [](Hub& hub) { hub.heartbeat(); }); });
    b.command("start_streaming",
              "Asks the hub to start streaming (which streams is the hub's choice).",
              [](Core& self) { self.start_streaming(); });
    b.command("stop_streaming", "Asks the hub to stop streaming.",
              [](Core& self) { self.stop_streaming(); });
    b.command("jump_to_bootloader", "Makes the hub jump to its bootloader.", [](Core& self) {
        self.call("jump to bootloader", [](Hub& hub) { hub.jump_to_bootloader(); });
    });
    // The stream plumbing of pelkqelta.Stream.
    cls.def("attach_streams", &Core::attach_streams, py::arg("streams"))
        .def("detach_streams", &Core::detach_streams, py::arg("buffers"))
        .def("pump", &Core::pump, py::arg("buffers"), py::arg("seconds"), py::arg("wanted"));
    return table;
}

} // namespace pelkqelta::python
