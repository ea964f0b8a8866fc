// The project's programs run as separate processes for the proxy's tests: started in the
// background with both outputs in files, waited for by what they print, stopped by their pid.
#pragma once

#include <chrono>
#include <string>
#include <sys/types.h>
#include <vector>

namespace proxytest {

using namespace std::chrono_literals;

struct Exit {
    int status = -1; // exit status, or 128 + signal number
    std::string out, err;
};

class ToolProcess {
  public:
    explicit ToolProcess(std::vector<std::string> argv);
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
    Exit stop(int signal, std::chrono::milliseconds limit = 10s);

  private:
    pid_t pid = -1;
    mutable bool exited = false;
    mutable int exit_status = -1;
    std::string out_path, err_path;
};

// Runs argv to its end (killed after `limit`).
Exit run_to_exit(const std::vector<std::string>& argv, std::chrono::milliseconds limit = 10s);

} // namespace proxytest
