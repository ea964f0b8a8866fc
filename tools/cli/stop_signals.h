// SIGINT and SIGTERM as a request to stop, for a command that must finish cleanly: while an
// instance lives, either signal only records that it came (and interrupts the wait it lands
// in), so that the command can stop the hub's streaming, flush its output and report.
#ifndef QELTA_CLI_STOP_SIGNALS_H
#define QELTA_CLI_STOP_SIGNALS_H

#include <csignal>

namespace pelkqelta::cli {

class StopSignals {
  public:
    StopSignals();
    // Unblocks (a signal that waited is then only recorded) and puts the previous handlers back.
    ~StopSignals();
    StopSignals(const StopSignals&) = delete;
    StopSignals& operator=(const StopSignals&) = delete;

    // The first stop signal that came, or 0.
    int received() const;
    // Holds further stop signals back until destruction, for the closing steps that must not be
    // cut short (the stop command's wait).
    void hold();

  private:
    struct sigaction old_int_ {
    }, old_term_{};
    sigset_t old_mask_{};
    bool held_ = false;
};

// "SIGINT", "SIGTERM" or "a signal".
const char* signal_name(int signal);

} // namespace pelkqelta::cli

#endif
