// A qelta-hub process and a qelta-proxy in front of it, so a test can run a session on the hub
// directly, start the hub afresh, run the same session through the proxy and compare, then read
// what the proxy recorded. The fresh hub has the same address, so it describes itself the same
// way (its device information holds its address).
//
//   RecordedHubs hubs({"--stream", "1:0"});
//   const auto direct = session(hubs.direct());
//   hubs.fresh_hub();
//   EXPECT_EQ(session(hubs.proxied()), direct);
//   hubs.stop_proxy();   read_capture(hubs.capture)...
//
// Addresses: the proxy listens on 127.120.A.B and the hub on 127.121.A.B (or on the two /16
// networks given), with A.B drawn from the test's name and the process id.
#pragma once

#include "support/hub_process.h"
#include "tool_process.h"

#include <csignal>
#include <memory>
#include <string>
#include <vector>

namespace pelkqelta::test::proxy {

// The /16 networks the proxy and the hub take their addresses from.
struct Networks {
    std::string proxy = "127.120.", hub = "127.121.";
};

class RecordedHubs {
  public:
    explicit RecordedHubs(const std::vector<std::string>& hub_options = {},
                          const std::vector<std::string>& proxy_options = {"--summary"},
                          const Networks& networks = {});
    ~RecordedHubs();

    const char* direct() const { return hub_address_text.c_str(); }
    const char* proxied() const { return proxy_address.c_str(); }
    const std::string& hub_address() const { return hub_address_text; }
    ToolProcess& proxy() { return *proxy_process; }
    pelkqelta::test::HubProcess& hub() { return *hub_process; }
    // Stops the hub and starts it again with the same options, in its first state.
    void fresh_hub();
    // Stops the proxy with `signal`; the capture is complete afterwards.
    Outcome stop_proxy(int signal = SIGTERM);

    std::string capture;

  private:
    std::string proxy_address, hub_address_text;
    std::vector<std::string> hub_options;
    std::unique_ptr<pelkqelta::test::HubProcess> hub_process;
    std::unique_ptr<ToolProcess> proxy_process;
};

inline const std::string kProxyProgram = QELTA_PROXY_PROGRAM;

// A path in the test's temporary directory, unique to the running test.
std::string temporary_path(const std::string& suffix);

} // namespace pelkqelta::test::proxy
