// A start point for the search of a free loopback address for a test hub.
#pragma once

#include <cstdint>

namespace pelkqelta::test {

// Differs between tests and between processes, so that hubs of tests running in parallel rarely
// have to try a second address.
uint32_t address_seed();

} // namespace pelkqelta::test
