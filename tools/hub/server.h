// The listening side of the simulator: binds port 3000 of the chosen address, announces that it
// is ready, serves every connection on a thread of its own and stops cleanly on SIGINT or
// SIGTERM.
#pragma once

#include "hub_options.h"

namespace pelkqelta::hub {

inline constexpr uint16_t kHubPort = 3000;

// Runs the hub until a stop signal; the result is the process's exit status.
int run_server(const HubOptions& options);

} // namespace pelkqelta::hub
