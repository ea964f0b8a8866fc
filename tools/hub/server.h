// The listening side of the simulator: binds port 3000 of the chosen address, announces that it
// is ready, serves every connection on a thread of its own and stops cleanly on SIGINT or
// SIGTERM.
#pragma once

#include "hub_options.h"
#include "listen_socket.h"

namespace pelkqelta::hub {

using protocol::kHubPort;

// Runs the hub until a stop signal; the result is the process's exit status.
int run_server(const HubOptions& options);

} // namespace pelkqelta::hub
