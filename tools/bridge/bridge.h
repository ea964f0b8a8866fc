// The bridge: a Fleet of the hubs, each hub's topics at the broker, and the control thread
// that carries events, settings and figures between them.
#ifndef QELTA_BRIDGE_BRIDGE_H
#define QELTA_BRIDGE_BRIDGE_H

#include "bridge_options.h"

#include <atomic>

namespace pelkqelta::bridge {

// Runs until `stop` is set (and run_bridge is woken through wake_bridge()), then publishes each
// hub's final state, sends what it holds and returns the exit status: 0, or 1 when the broker
// connection cannot even be set up.
int run_bridge(const BridgeOptions& options, const std::atomic<bool>& stop);
// Wakes a running bridge to look at its stop flag; safe from any thread.
void wake_bridge();

} // namespace pelkqelta::bridge

#endif
