// The messages' JSON form and checks for Python: the command-line tool's one implementation
// (message_json.h), applied to Python values and to the bytes of the C structures.
#pragma once

#include <pybind11/pybind11.h>

namespace pelkqelta::python {

void bind_messages(pybind11::module_& module);

} // namespace pelkqelta::python
