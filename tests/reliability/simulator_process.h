// Runs the hub simulator (qelta-hub) as a separate process on an address of its own, for tests
// that need a real hub: started in the constructor, stopped with SIGTERM in the destructor.
#pragma once

#include <string>
#include <sys/types.h>
#include <vector>

namespace pelktest {

class SimulatorProcess {
  public:
    // Starts qelta-hub with `arguments` on a free 127.99.x.y address and waits until it listens.
    // Throws when it cannot be started.
    explicit SimulatorProcess(const std::vector<std::string>& arguments);
    ~SimulatorProcess();
    SimulatorProcess(const SimulatorProcess&) = delete;
    SimulatorProcess& operator=(const SimulatorProcess&) = delete;

    const char* host() const { return address.c_str(); }
    // Stops the simulator; returns its exit status (0 after a clean stop).
    int stop();

  private:
    std::string address;
    pid_t pid = -1;
};

} // namespace pelktest
