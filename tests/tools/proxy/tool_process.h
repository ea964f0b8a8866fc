// qelta-proxy run in the background for the proxy's tests, both outputs in files, waited for by
// what it prints and stopped by its pid.
#pragma once

#include "support/child_process.h"

#include <chrono>
#include <string>
#include <sys/types.h>
#include <vector>

namespace pelkqelta::test::proxy {

using namespace std::chrono_literals;
using pelkqelta::test::Outcome;

class ToolProcess {
  public:
    explicit ToolProcess(const std::vector<std::string>& argv);
    ~ToolProcess(); // SIGTERM if it still runs
    ToolProcess(const ToolProcess&) = delete;
    ToolProcess& operator=(const ToolProcess&) = delete;

    // Waits until standard output (or standard error) holds `text`; false when the process ended
    // or `limit` passed first.
    bool wait_for_out(const std::string& text, std::chrono::milliseconds limit = 10s) const;
    bool wait_for_err(const std::string& text, std::chrono::milliseconds limit = 10s) const;
    std::string out() const;
    std::string err() const;
    bool running() const;
    // Sends `signal` and waits for the end (SIGKILL after `limit`).
    Outcome stop(int signal, std::chrono::milliseconds limit = 10s);

  private:
    pid_t pid = -1;
    mutable bool exited = false;
    mutable int exit_status = -1;
    std::string folder;
};

} // namespace pelkqelta::test::proxy
