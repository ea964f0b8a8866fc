// Running qelta against a test hub and reading back what it wrote, for the end-to-end tests.
#pragma once

#include "support/child_process.h"
#include "support/hub_process.h"

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace pelkqelta::test {

// Runs qelta with `args` and `--host host` appended.
Outcome qelta(const std::string& host, std::vector<std::string> args,
              const std::string& input = "");

// Status and both outputs, for failure messages.
std::string describe(const Outcome& outcome);

std::vector<std::string> lines_of(const std::string& text);
std::string file_text(const std::string& path);
// A path in the test's temporary folder, unique to the running test and process.
std::string temp_path(const std::string& name);

// The simulator's signal: word c of the sample with RTP timestamp t of stream `slot`, at the
// default rate of 1000 samples per second.
double hub_signal(int slot, uint64_t t, int c);

// Checks a CSV text of `samples` rows per stream: in order, numbered from 0, values following
// the simulator's signal from timestamp 0.
void expect_signal_rows(const std::string& csv, const std::vector<std::pair<int, int>>& streams,
                        uint64_t samples);

} // namespace pelkqelta::test
