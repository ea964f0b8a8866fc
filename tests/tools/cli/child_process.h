// Runs the tool's programs as separate processes: one-shot commands with their input and both
// outputs captured, and the simulator running in the background until the test ends.
#pragma once

#include <chrono>
#include <string>
#include <sys/types.h>
#include <thread>
#include <vector>

namespace pelktest {

struct Outcome {
    int status = -1; // exit status; 128 + signal when killed; -1 when it ran past its time
    std::string out;
    std::string err;
};

// Runs argv[0] with `input` on its standard input; a run past `limit` is killed.
Outcome run_program(const std::vector<std::string>& argv, const std::string& input = "",
                    std::chrono::milliseconds limit = std::chrono::seconds(30));

// Starts argv[0] with the given descriptors as its standard input, output and error.
pid_t start_program(const std::vector<std::string>& argv, int in, int out, int err);

// Waits for `pid` to end and returns its status as Outcome::status does, except that a child
// still running after `limit` is killed with SIGKILL and reported as such (128 + 9).
int wait_for_exit(pid_t pid, std::chrono::milliseconds limit);

// qelta-hub on port 3000 of `address`. The constructor returns once the hub has printed its
// "listening on" line; the destructor ends it by its pid and waits for it.
class HubProcess {
  public:
    HubProcess(std::string address, std::vector<std::string> options = {});
    ~HubProcess();
    HubProcess(const HubProcess&) = delete;
    HubProcess& operator=(const HubProcess&) = delete;

    const std::string& host() const { return address_; }

  private:
    std::string address_;
    pid_t pid_ = -1;
    int out_fd_ = -1;
    std::string log_;
    std::thread drain_;
};

} // namespace pelktest
