// The failure form of every system call the library makes: a std::system_error in the generic
// category whose what() reads "<label>: <the system's message>".
#pragma once

#include <cerrno>
#include <system_error>

namespace pelkqelta {

[[noreturn]] inline void throw_system_failure(int error_number, const char* label) {
    throw std::system_error(error_number, std::generic_category(), label);
}

// Reads errno right after the failed call, before anything else can change it.
[[noreturn]] inline void throw_last_system_failure(const char* label) {
    throw_system_failure(errno, label);
}

} // namespace pelkqelta
