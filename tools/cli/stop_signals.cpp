/*
 * Turns SIGINT and SIGTERM into a recorded number that the command polls. The handler keeps only
 * the first signal. The constructor clears that process-wide record, so a second live instance
 * would erase the first one's.
 */
#include "stop_signals.h"

namespace pelkqelta::cli {

namespace {

volatile std::sig_atomic_t first_signal = 0;

extern "C" void record_signal(int signal) {
    if (first_signal == 0) first_signal = signal;
}

sigset_t stop_set() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    return set;
}

} // namespace

StopSignals::StopSignals() {
    first_signal = 0;
    struct sigaction action {};
    action.sa_handler = record_signal;
    sigemptyset(&action.sa_mask);
    // Writes of the output restart; the library's wait (select) returns EINTR regardless, which
    // is what ends the wait early.
    action.sa_flags = SA_RESTART;
    sigaction(SIGINT, &action, &old_int_);
    sigaction(SIGTERM, &action, &old_term_);
}

StopSignals::~StopSignals() {
    // Unblocking comes first, while record_signal() is still installed; the other way round, a
    // signal held back would reach the previous handler, by default ending the process.
    if (held_) sigprocmask(SIG_SETMASK, &old_mask_, nullptr);
    sigaction(SIGINT, &old_int_, nullptr);
    sigaction(SIGTERM, &old_term_, nullptr);
}

int StopSignals::received() const {
    return first_signal;
}

void StopSignals::hold() {
    if (held_) return;
    const sigset_t set = stop_set();
    sigprocmask(SIG_BLOCK, &set, &old_mask_);
    held_ = true;
}

const char* signal_name(int signal) {
    switch (signal) {
    case SIGINT:
        return "SIGINT";
    case SIGTERM:
        return "SIGTERM";
    default:
        return "a signal";
    }
}

} // namespace pelkqelta::cli
