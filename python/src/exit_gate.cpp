#include "exit_gate.h"

#include <condition_variable>
#include <mutex>
#include <pelkqelta.hpp>

namespace pelkqelta::python {

namespace {

struct Gate {
    std::mutex mutex;
    std::condition_variable changed;
    bool closing = false;
    int inside = 0; // threads inside an Unlocked scope, including those taking the GIL back
};

Gate& gate() {
    // Never destroyed: threads still asleep in it at the process's end refer to it.
    static Gate* const instance = new Gate;
    return *instance;
}

[[noreturn]] void sleep_until_the_process_ends(std::unique_lock<std::mutex>& lock) {
    for (;;)
        gate().changed.wait(lock);
}

} // namespace

bool ExitGate::closing() noexcept {
    Gate& g = gate();
    std::lock_guard<std::mutex> lock(g.mutex);
    return g.closing;
}

void ExitGate::close(std::chrono::milliseconds patience) {
    Gate& g = gate();
    std::unique_lock<std::mutex> lock(g.mutex);
    g.closing = true;
    g.changed.wait_for(lock, patience, [&] { return g.inside == 0; });
}

Unlocked::Unlocked(const char* operation) {
    Gate& g = gate();
    {
        std::lock_guard<std::mutex> lock(g.mutex);
        if (g.closing)
            throw pelkqelta::Error(pelkqelta::Error::Kind::closed, operation,
                                   "the interpreter is exiting");
        ++g.inside;
    }
    state_ = PyEval_SaveThread();
}

Unlocked::~Unlocked() {
    Gate& g = gate();
    {
        std::unique_lock<std::mutex> lock(g.mutex);
        if (g.closing) {
            --g.inside;
            g.changed.notify_all();
            sleep_until_the_process_ends(lock);
        }
    }
    // Still counted while taking the GIL back, so close() waits for this thread to get it
    // before the interpreter finalizes.
    PyEval_RestoreThread(state_);
    std::lock_guard<std::mutex> lock(g.mutex);
    --g.inside;
    g.changed.notify_all();
}

void bind_exit_gate(pybind11::module_& module) {
    module.def(
        "_close_exit_gate",
        [](double patience) {
            pybind11::gil_scoped_release unlocked;
            ExitGate::close(std::chrono::milliseconds(static_cast<int>(patience * 1000)));
        },
        pybind11::arg("patience"));
    pybind11::module_::import("atexit").attr("register")(module.attr("_close_exit_gate"), 5.0);
}

} // namespace pelkqelta::python
