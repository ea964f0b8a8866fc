// The hub calls that the extension's Hub and Session share, bound to either through one
// template from the command list. The list the binding leaves in `calls` (name, kind, message,
// argument, summary, read back by) is what the Python layer builds its methods from.
//
// A Core provides call(operation, f), which runs f(pelkqelta::Hub&) without the GIL and in turn
// with the core's other users, and select_channels and the start_/stop_ calls of each Switch,
// which a Session routes through itself so that a reconnect repeats them.
#pragma once

#include "message_bytes.h"

#include <pelkqelta.hpp>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>
#include <string_view>
#include <type_traits>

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
        record(name, "get", message, "", summary, "");
    }

    // A write: name(bytes of Message). `read_back` is the name of the read that returns what
    // it wrote, or "".
    template <class Message, class Write>
    void set(const char* name, const char* message, const char* argument, const char* summary,
             const char* read_back, Write write) {
        cls_.def(
            name,
            [message, write](Core& self, const py::bytes& bytes) {
                write(self, message_from_bytes<Message>(bytes, message));
            },
            py::arg(argument), summary);
        record(name, "set", message, argument, summary, read_back);
    }

    // A command without arguments or answer.
    template <class Do>
    void command(const char* name, const char* summary, Do run) {
        cls_.def(
            name, [run](Core& self) { run(self); }, summary);
        record(name, "do", "", "", summary, "");
    }

  private:
    void record(const char* name, const char* kind, const char* message, const char* argument,
                const char* summary, const char* read_back) {
        table_.append(py::make_tuple(name, kind, message, argument, summary, read_back));
    }

    py::class_<Core>& cls_;
    py::list& table_;
};

// A write on the hub, or for the channel selection through the Core, which records it so that a
// reconnect repeats it.
template <class Core, class Message, class Write>
void write_through(Core& self, const char* operation, const Message& message, Write write) {
    if constexpr (std::is_same_v<Message, ChannelSelection>) {
        self.select_channels(message);
    } else {
        self.call(operation, [&](pelkqelta::Hub& hub) { write(hub, message); });
    }
}

// The extension's name of the Read in row `row` (get_<py_method>), "" for None: what a Write's
// read-back column names.
constexpr const char* read_name_of(std::string_view row) {
#define PELK_PYTHON_READ_NAME(NAME, code, text, reply, request, answer, kind, read_back,           \
                              c_function, method, py_method, ...)                                  \
    if (row == #NAME) return "get_" #py_method;
    PELKQELTA_REQUESTS(PELK_PYTHON_READ_NAME)
#undef PELK_PYTHON_READ_NAME
    return "";
}

template <class Core, class Hub = pelkqelta::Hub>
py::list bind_hub_calls(py::class_<Core>& cls) {
    py::list table;
    HubCallBinder<Core> b(cls, table);
#define PELK_PYTHON_BIND_CALL(NAME, code, text, reply, request, answer, kind, read_back,           \
                              c_function, method, py_method, argument, cli, summary, ...)          \
    PELK_PYTHON_BIND_##kind(text, request, answer, read_back, method, py_method, argument, summary)
#define PELK_PYTHON_BIND_Read(text, request, answer, read_back, method, py_method, argument,       \
                              summary)                                                             \
    b.get("get_" #py_method, #answer, text, summary ".", [](Hub& hub) { return hub.method(); });
#define PELK_PYTHON_BIND_Write(text, request, answer, read_back, method, py_method, argument,      \
                               summary)                                                            \
    b.template set<request>(#py_method, #request, #argument, summary ".",                          \
                            read_name_of(#read_back), [](Core& self, const request& message) {     \
                                write_through(self, text, message,                                 \
                                              [](Hub& hub, const request& m) { hub.method(m); });  \
                            });
#define PELK_PYTHON_BIND_Command(text, request, answer, read_back, method, py_method, argument,    \
                                 summary)                                                          \
    b.command(#py_method, summary ".",                                                             \
              [](Core& self) { self.call(text, [](Hub& hub) { hub.method(); }); });
#define PELK_PYTHON_BIND_Switch(text, request, answer, read_back, method, py_method, argument,     \
                                summary)                                                           \
    b.command("start_" #py_method, "Asks the hub to start " #py_method ".",                        \
              [](Core& self) { self.start_##method(); });                                          \
    b.command("stop_" #py_method, "Asks the hub to stop " #py_method ".",                          \
              [](Core& self) { self.stop_##method(); });
    PELKQELTA_REQUESTS(PELK_PYTHON_BIND_CALL)
#undef PELK_PYTHON_BIND_CALL
#undef PELK_PYTHON_BIND_Read
#undef PELK_PYTHON_BIND_Write
#undef PELK_PYTHON_BIND_Command
#undef PELK_PYTHON_BIND_Switch
    // The stream plumbing of pelkqelta.Stream.
    cls.def("attach_streams", &Core::attach_streams, py::arg("streams"))
        .def("detach_streams", &Core::detach_streams, py::arg("buffers"))
        .def("pump", &Core::pump, py::arg("buffers"), py::arg("seconds"), py::arg("wanted"));
    return table;
}

} // namespace pelkqelta::python
