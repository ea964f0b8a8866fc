#include "api/last_error.h"

namespace pelkqelta {
namespace {

// One text per thread: a failure on one thread can neither replace nor tear the text another
// thread is reading, and the pointer a thread got stays valid until that thread fails again or
// ends. Built empty on the thread's first use; destroyed when the thread ends.
thread_local std::string last_error_text;

} // namespace

std::string& last_error() noexcept {
    return last_error_text;
}

} // namespace pelkqelta
