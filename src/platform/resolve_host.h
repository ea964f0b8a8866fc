// Host text to one IPv4 address, through the system resolver.
#pragma once

#include <cstdint>

namespace pelkqelta {

// Returns the first IPv4 address of `host` (a name or dotted address; null gives the loopback
// address) in network byte order. Throws std::system_error labelled "getaddrinfo" for a system
// error and std::runtime_error with the resolver's own message otherwise.
uint32_t resolve_host(const char* host);

} // namespace pelkqelta
