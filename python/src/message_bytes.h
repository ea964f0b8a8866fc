// Message structures to and from Python bytes. The Python layer packs and unpacks the public
// structures' fixed layout itself; these helpers only check the length and copy.
#pragma once

#include <cstring>
#include <pybind11/pybind11.h>
#include <stdexcept>
#include <string>
#include <type_traits>

namespace pelkqelta::python {

namespace py = pybind11;

template <class Message>
Message message_from_bytes(const py::bytes& bytes, const char* name) {
    static_assert(std::is_trivially_copyable_v<Message>);
    const std::string_view view = bytes;
    if (view.size() != sizeof(Message))
        throw py::value_error(std::string(name) + " takes " + std::to_string(sizeof(Message)) +
                              " bytes, not " + std::to_string(view.size()));
    Message message;
    std::memcpy(&message, view.data(), sizeof message);
    return message;
}

template <class Message>
py::bytes message_to_bytes(const Message& message) {
    static_assert(std::is_trivially_copyable_v<Message>);
    return py::bytes(reinterpret_cast<const char*>(&message), sizeof message);
}

} // namespace pelkqelta::python
