// The proxy's event loop: one thread polls the listening socket, the stop signals and both sides
// of every relay, so bytes are forwarded as soon as they arrive; the capture file is written by a
// thread of its own, from what the loop hands to its queue.
#pragma once

#include "proxy_options.h"

namespace pelkqelta::proxy {

// Runs until SIGINT or SIGTERM; the result is the process's exit status.
int run_proxy(const ProxyOptions& options);

} // namespace pelkqelta::proxy
