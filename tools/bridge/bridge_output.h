// What the bridge tells its operator on standard error: one line per event, and on a terminal
// also a status line of figures, rewritten in place. Lines may come from several threads.
#ifndef QELTA_BRIDGE_BRIDGE_OUTPUT_H
#define QELTA_BRIDGE_BRIDGE_OUTPUT_H

#include <cstddef>
#include <cstdio>
#include <mutex>
#include <string>
#include <unistd.h>

namespace pelkqelta::bridge {

class BridgeOutput {
  public:
    explicit BridgeOutput(std::size_t /*hubs*/) : terminal_(isatty(STDERR_FILENO) == 1) {}
    ~BridgeOutput() {
        if (status_shown_) std::fputs("\n", stderr);
    }
    BridgeOutput(const BridgeOutput&) = delete;
    BridgeOutput& operator=(const BridgeOutput&) = delete;

    bool terminal() const { return terminal_; }
    // One event: its own line (above the status line on a terminal).
    void line(const std::string& text) {
        std::lock_guard<std::mutex> lock(mutex_);
        if (status_shown_) std::fputs("\r\033[K", stderr);
        std::fprintf(stderr, "%s\n", text.c_str());
        if (status_shown_) std::fputs(status_.c_str(), stderr);
        std::fflush(stderr);
    }
    // The status line; only on a terminal.
    void progress(const std::string& text) {
        if (!terminal_) return;
        std::lock_guard<std::mutex> lock(mutex_);
        status_ = text;
        status_shown_ = true;
        std::fprintf(stderr, "\r\033[K%s", status_.c_str());
        std::fflush(stderr);
    }

  private:
    std::mutex mutex_;
    bool terminal_;
    bool status_shown_ = false;
    std::string status_;
};

} // namespace pelkqelta::bridge

#endif
