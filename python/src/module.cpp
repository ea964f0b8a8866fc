// The extension module pelkqelta._pelkqelta: the hub and the session over pelkqelta.hpp, and
// the translation of its errors into the exceptions of pelkqelta.errors.
#include "exit_gate.h"
#include "python_hub.h"
#include "python_messages.h"
#include "python_session.h"
#include "stream_buffers.h"

#include <pelkqelta.hpp>
#include <pybind11/pybind11.h>
#include <stdexcept>

namespace py = pybind11;

namespace {

// Raises the pelkqelta.errors class for the error's kind with the operation, the library's text
// and the host as attributes.
void raise_hub_error(const pelkqelta::Error& error) {
    const py::module_ errors = py::module_::import("pelkqelta.errors");
    const char* name = error.kind() == pelkqelta::Error::Kind::open      ? "OpenError"
                       : error.kind() == pelkqelta::Error::Kind::timeout ? "HubTimeoutError"
                                                                         : "HubError";
    const py::object instance =
        errors.attr(name)(error.what(), error.operation(), error.library_text(), error.host());
    PyErr_SetObject(instance.get_type().ptr(), instance.ptr());
}

} // namespace

PYBIND11_MODULE(_pelkqelta, module) {
    module.doc() = "Extension module of pelkqelta; use the pelkqelta package instead.";
    py::register_exception_translator([](std::exception_ptr pointer) {
        try {
            if (pointer) std::rethrow_exception(pointer);
        } catch (const pelkqelta::Error& error) {
            raise_hub_error(error);
        } catch (const std::out_of_range& error) {
            PyErr_SetString(PyExc_ValueError, error.what());
        }
    });
    module.attr("version") = qelta_getversion();
    module.attr("package_version") = PELK_PACKAGE_VERSION;
    module.attr("response_timeout_ms") = QELTA_RESPONSE_TIMEOUT_MS;
    pelkqelta::python::bind_exit_gate(module);
    pelkqelta::python::bind_stream_buffers(module);
    pelkqelta::python::bind_hub(module);
    pelkqelta::python::bind_session(module);
    pelkqelta::python::bind_messages(module);
}
