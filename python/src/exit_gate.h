// Calls that wait without the GIL, made safe for the interpreter's exit. A daemon thread may be
// inside a wait when the interpreter finalizes; taking the GIL back after that would end the
// thread by unwinding it through C++ frames that cannot be unwound, which aborts the process.
// So every wait runs inside an Unlocked scope: once the interpreter is on its way out (an
// atexit hook calls ExitGate::close), a wait ends early and its thread, instead of taking the
// GIL back, sleeps until the process is gone. The hook waits briefly for the waits in flight
// to reach that point.
#pragma once

#include <chrono>
#include <pybind11/pybind11.h>

namespace pelkqelta::python {

class ExitGate {
  public:
    // Whether the interpreter is exiting; long waits poll this between their steps.
    static bool closing() noexcept;
    // Marks the interpreter as exiting and waits up to `patience` for every thread inside an
    // Unlocked scope to leave it (they then sleep for good). Runs with the GIL released.
    static void close(std::chrono::milliseconds patience);
};

// Releases the GIL for its lifetime, like py::gil_scoped_release, but never takes it back once
// the interpreter is exiting. Throws a closed-kind Error when made while the interpreter exits.
class Unlocked {
  public:
    explicit Unlocked(const char* operation);
    ~Unlocked();
    Unlocked(const Unlocked&) = delete;
    Unlocked& operator=(const Unlocked&) = delete;

  private:
    PyThreadState* state_;
};

void bind_exit_gate(pybind11::module_& module);

} // namespace pelkqelta::python
