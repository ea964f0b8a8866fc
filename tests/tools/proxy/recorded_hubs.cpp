/*
 * Pairs a hub with a proxy that forwards to it and records into a capture file. The constructor
 * draws two loopback addresses, starts the hub, then the proxy, and draws again when either start
 * yields null. Both addresses then stay fixed, so the hub can be replaced while the proxy keeps
 * running. Teardown ends the proxy before the hub and removes the capture last.
 */
#include "recorded_hubs.h"

#include <csignal>
#include <functional>
#include <gtest/gtest.h>
#include <stdexcept>
#include <unistd.h>

namespace pelkqelta::test::proxy {
namespace {

std::string test_name() {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    std::string name = info ? std::string(info->test_suite_name()) + "." + info->name() : "proxy";
    // Parameterized tests have slashes in their names, which a path would read as folders:
    // "Sizes/Hub.Run/0" becomes "Sizes_Hub.Run_0".
    for (char& c : name)
        if (c == '/') c = '_';
    return name;
}

// Starts `argv` and waits for its "listening on" line; nothing when the address was taken.
std::unique_ptr<ToolProcess> start_listening(const std::vector<std::string>& argv,
                                             const std::string& address) {
    auto process = std::make_unique<ToolProcess>(argv);
    if (process->wait_for_out("listening on " + address + ":3000\n")) return process;
    // Stopping also collects stderr, which tells a taken address (null, so the caller can draw
    // another) from any other failure, which throws with both outputs.
    const Outcome exit = process->stop(SIGKILL);
    if (exit.err.find("Address already in use") != std::string::npos) return nullptr;
    throw std::runtime_error(argv[0] + " did not start (status " + std::to_string(exit.status) +
                             "): " + exit.out + exit.err);
}

} // namespace

std::string temporary_path(const std::string& suffix) {
    return ::testing::TempDir() + test_name() + "." + std::to_string(::getpid()) + suffix;
}

// The hub on `address`, or nothing when that address is taken.
std::unique_ptr<pelkqelta::test::HubProcess> start_hub(const std::string& address,
                                                       const std::vector<std::string>& options) {
    try {
        return std::make_unique<pelkqelta::test::HubProcess>(address, options);
    } catch (const std::runtime_error& taken) {
        return nullptr;
    }
}

RecordedHubs::RecordedHubs(const std::vector<std::string>& hub_arguments,
                           const std::vector<std::string>& proxy_options, const Networks& networks)
    : capture(temporary_path(".pcapng")), hub_options(hub_arguments) {
    uint32_t seed = static_cast<uint32_t>(std::hash<std::string>{}(test_name()) ^
                                          (static_cast<uint64_t>(::getpid()) * 2654435761U));
    for (int attempt = 0; attempt < 40; ++attempt, seed = seed * 1103515245U + 12345U) {
        const std::string a = std::to_string(1 + seed % 254);
        const std::string b = std::to_string(1 + (seed / 254) % 254);
        hub_address_text = networks.hub + a + "." + b;
        proxy_address = networks.proxy + a + "." + b;

        hub_process = start_hub(hub_address_text, hub_options);
        if (!hub_process) continue;
        std::vector<std::string> proxy = {kProxyProgram,    "--listen", proxy_address, "--hub",
                                          hub_address_text, "-o",       capture};
        proxy.insert(proxy.end(), proxy_options.begin(), proxy_options.end());
        proxy_process = start_listening(proxy, proxy_address);
        if (proxy_process) return;
    }
    throw std::runtime_error("no free loopback addresses for the proxy's test");
}

void RecordedHubs::fresh_hub() {
    // The old hub must go first: assignment alone would start the new one while the old still held
    // the address.
    hub_process.reset(); // checks that it ends cleanly
    hub_process = start_hub(hub_address_text, hub_options);
    if (!hub_process) throw std::runtime_error("the hub's address was taken on its restart");
}

Outcome RecordedHubs::stop_proxy(int signal) {
    Outcome exit = proxy_process->stop(signal);
    EXPECT_EQ(exit.status, 0) << exit.err;
    EXPECT_EQ(exit.err.find("Sanitizer"), std::string::npos) << exit.err;
    EXPECT_EQ(exit.err.find("runtime error"), std::string::npos) << exit.err;
    return exit;
}

RecordedHubs::~RecordedHubs() {
    // After a test's own stop_proxy nothing is running any more, so the checks are not repeated
    // here.
    if (proxy_process && proxy_process->running()) stop_proxy();
    proxy_process.reset();
    hub_process.reset();
    std::remove(capture.c_str());
}

} // namespace pelkqelta::test::proxy
