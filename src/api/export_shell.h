// The shell around every export that can fail: no exception derived from std::exception leaves
// an export; its text, or "(unspecific)" for a plain false result, goes to the last-error text.
#pragma once

#include "api/last_error.h"
#include "api/tavro_client.h"

#include <exception>

namespace pelkqelta {

inline void record_failure(const char* text) noexcept {
    try {
        last_error().assign(text);
    } catch (...) {
        // No memory for a longer text: keep the previous one rather than let anything escape.
    }
}

inline void record_plain_failure() noexcept {
    record_failure("(unspecific)");
}

// For exports whose operation reports failure as false.
template <class Operation>
bool guarded_call(Operation&& operation) {
    try {
        if (operation()) return true;
        record_plain_failure();
        return false;
    } catch (const std::exception& failure) {
        record_failure(failure.what());
        return false;
    }
}

// For exports that may print diagnostic lines: as guarded_call, and the lines the call held back
// are summarised as it returns.
template <class Operation>
bool guarded_printing_call(TavroClient* handle, Operation&& operation) {
    const bool ok = guarded_call(operation);
    handle->diagnostics.call_returned(current_tick());
    return ok;
}

// For exports that receive (get, set, poll): as guarded_printing_call, and when a sample callback
// closed the handle during the call, the client is freed here, after its operation has returned,
// and the call fails with a text that says so.
template <class Operation>
bool guarded_receiving_call(TavroClient* handle, Operation&& operation) {
    const bool ok = guarded_printing_call(handle, operation);
    if (!handle->closed_after_call()) return ok;
    delete handle;
    record_failure(kClosedText);
    return false;
}

// For exports whose operation fails only by throwing.
template <class Operation>
bool guarded_action(Operation&& operation) {
    try {
        operation();
        return true;
    } catch (const std::exception& failure) {
        record_failure(failure.what());
        return false;
    }
}

} // namespace pelkqelta
