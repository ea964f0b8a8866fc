// qelta-hub run as a separate process on a loopback address, for tests that drive it through
// the library, over a raw socket or with the command-line tool.
//
//   HubProcess hub({"--stream", "1:0", "--samples", "500"}); // an address of its own
//   HubProcess hub({"--delay", "100"}, "127.133");           // one in 127.133.0.0/16
//   HubProcess hub("127.88.6.1", {"--refuse"});              // a given address
//   TavroClient* client = qelta_open(hub.host());
//
// The constructor returns once the hub has written its "listening on" line to its ready file;
// the destructor stops it with SIGTERM and fails the test unless it exits with status 0 and
// without a sanitizer report. Its standard error goes to a file that log() reads. It links
// nothing of the library, so tests that use the library only through its shared object use it
// too.
#pragma once

#include "support/child_process.h"

#include <chrono>
#include <csignal>
#include <string>
#include <sys/types.h>
#include <vector>

namespace pelkqelta::test {

using namespace std::chrono_literals;

class HubProcess {
  public:
    // Picks a free address in `network`.0.0/16 (two dotted numbers, 127.77 unless given; x.y.0.z
    // is never taken), trying others while the port is taken.
    explicit HubProcess(std::vector<std::string> options = {},
                        const std::string& network = "127.77");
    HubProcess(std::string address, std::vector<std::string> options);
    ~HubProcess();
    HubProcess(const HubProcess&) = delete;
    HubProcess& operator=(const HubProcess&) = delete;

    const char* host() const { return address.c_str(); }
    // Everything the hub has written to standard error so far.
    std::string log() const;
    // Waits until the log holds `text`.
    bool wait_for_log(const std::string& text, std::chrono::milliseconds limit = 5s) const;
    bool running() const;
    // Sends `signal` and waits for the process to end (SIGKILL after `limit`); the outcome
    // holds both outputs.
    Outcome stop(int signal, std::chrono::milliseconds limit = 10s);
    // Ends the hub at once (SIGKILL), as a hub that loses power.
    void kill() { stop(SIGKILL); }
    // Ends the hub if it runs (SIGKILL) and starts it again on the same address with the same
    // options, waiting while the old process's sockets still hold the port. Its log starts anew.
    void restart();

  private:
    // Starts the hub on `address`; false when its port there is taken.
    bool start();

    std::vector<std::string> options;
    pid_t pid = -1;
    std::string address;
    std::string folder; // the hub's output files and ready file
};

// Runs qelta-hub with `arguments` (the address included) to its end; for command lines that
// make it exit at once.
Outcome run_hub_to_exit(const std::vector<std::string>& arguments,
                        std::chrono::milliseconds limit = 10s);

} // namespace pelkqelta::test
