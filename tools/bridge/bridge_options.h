// qelta-bridge's command line.
#ifndef QELTA_BRIDGE_BRIDGE_OPTIONS_H
#define QELTA_BRIDGE_BRIDGE_OPTIONS_H

#include "broker_link.h"

#include <cstddef>
#include <optional>
#include <pelkqelta/streams.hpp>
#include <string>
#include <vector>

namespace pelkqelta::bridge {

struct BridgeOptions {
    BrokerSettings broker;
    std::vector<std::string> hosts;
    std::vector<pelkqelta::StreamId> streams; // empty: every stream a hub sends
    bool select = false;
    bool accept_settings = false;
    int sample_qos = 0;
    double buffer_seconds = 10;
    int batch_ms = 40;
    std::size_t batch_bytes = 65536;
    double stats_seconds = 5;
};

struct ParsedBridgeOptions {
    BridgeOptions options;
    std::optional<int> exit_status; // set for --help, --version and usage errors
};

ParsedBridgeOptions parse_bridge_options(int argc, char** argv);

} // namespace pelkqelta::bridge

#endif
