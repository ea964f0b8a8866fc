// Child programs for the tests: run one to its end with its input given and both outputs
// captured, or start one in the background and collect its exit status later.
#pragma once

#include <chrono>
#include <string>
#include <sys/types.h>
#include <vector>

namespace pelkqelta::test {

struct Outcome {
    int status = -1; // exit status; 128 + signal when a signal ended it; -1 when it ran too long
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

} // namespace pelkqelta::test
