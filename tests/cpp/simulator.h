// qelta-hub as a separate process on an address of its own in 127.100.0.0/16, for the tests of
// the C++ interface and its examples. Unlike a scripted hub it can be killed and started again
// on the same address, which the reconnect tests need.
#pragma once

#include <chrono>
#include <string>
#include <sys/types.h>
#include <vector>

namespace cpptest {

class Simulator {
  public:
    // Starts qelta-hub with `arguments` on a free 127.100.x.y address; returns once it listens.
    explicit Simulator(std::vector<std::string> arguments = {});
    // Stops it with SIGTERM; the test fails unless it exits with status 0.
    ~Simulator();
    Simulator(const Simulator&) = delete;
    Simulator& operator=(const Simulator&) = delete;

    const std::string& host() const { return address; }
    // Ends the process at once (SIGKILL), as a hub that loses power.
    void kill();
    // Starts it again on the same address with the same arguments.
    void restart();

  private:
    // Starts the process on `address`; false when the address was taken.
    bool launch();

    std::vector<std::string> arguments;
    std::string address;
    pid_t pid = -1;
};

// Absolute path of qelta-hub, for tests that start it themselves.
const char* simulator_path();

} // namespace cpptest
