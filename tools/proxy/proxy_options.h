// What qelta-proxy's command line sets.
#pragma once

#include "log_time.h"
#include "recording_files.h"

#include <cstdint>
#include <optional>
#include <string>

namespace pelkqelta::proxy {

struct ProxyOptions {
    std::string listen_address; // dotted IPv4; the proxy listens on its port 3000
    std::string hub_address;    // dotted IPv4 of the hub (port 3000)
    std::string output;         // the pcapng file written
    bool summary = false;       // one line per connection on standard output when it ends
    RecordingLimits limits;     // --max-size and --rotate
    logging::LogTime log_time = logging::LogTime::utc; // what starts each log line
};

struct ParsedProxyOptions {
    ProxyOptions options;
    std::optional<int> exit_status; // set when the program ends at once (--help, usage error)
};

ParsedProxyOptions parse_proxy_options(int argc, char** argv);

} // namespace pelkqelta::proxy
