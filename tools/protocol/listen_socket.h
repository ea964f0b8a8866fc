// Listening TCP sockets on a dotted IPv4 address, opened the one way the simulator, the proxy,
// the benchmarks' hubs and the tests' scripted hub all need: address reuse on, so that a hub
// restarted at once can bind its address again, and closed on exec, so that no child process
// keeps a port open. System headers only, so that programs using nothing but the public
// interface can use it.
#pragma once

#include <cstdint>
#include <netinet/in.h>
#include <optional>
#include <string>

namespace pelkqelta::protocol {

// The port every hub listens on and the library connects to.
inline constexpr uint16_t kHubPort = 3000;

// `dotted` with `port`; nothing when `dotted` is not a dotted IPv4 address (no name lookup).
std::optional<sockaddr_in> ipv4_endpoint(const std::string& dotted, uint16_t port = kHubPort);

enum class Blocking : uint8_t { blocking, nonblocking };

// A socket listening on `where`, with room for `backlog` connections waiting to be accepted;
// -1 with errno set when it cannot be opened, bound or put to listen (nothing is left open).
int listen_on(const sockaddr_in& where, int backlog, Blocking mode);

} // namespace pelkqelta::protocol
