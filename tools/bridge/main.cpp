// qelta-bridge: publishes sensor hubs to an MQTT broker and, when asked to, takes their
// settings from it.
#include "bridge.h"
#include "bridge_options.h"

#include <atomic>
#include <csignal>
#include <pthread.h>
#include <thread>

int main(int argc, char** argv) {
    const pelkqelta::bridge::ParsedBridgeOptions parsed =
        pelkqelta::bridge::parse_bridge_options(argc, argv);
    if (parsed.exit_status) return *parsed.exit_status;

    // SIGINT and SIGTERM are taken by a thread of their own, before any other thread starts, so
    // that every thread has them blocked and the stop is seen by the control thread.
    sigset_t stops;
    sigemptyset(&stops);
    sigaddset(&stops, SIGINT);
    sigaddset(&stops, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stops, nullptr);
    std::signal(SIGPIPE, SIG_IGN);
    std::atomic<bool> stop{false};
    std::thread waiter([&] {
        int signal = 0;
        sigwait(&stops, &signal);
        stop = true;
        pelkqelta::bridge::wake_bridge();
    });
    const int status = pelkqelta::bridge::run_bridge(parsed.options, stop);
    if (!stop.load()) {
        // The bridge ended on its own: let the signal thread end too.
        stop = true;
        pthread_kill(waiter.native_handle(), SIGTERM);
    }
    waiter.join();
    return status;
}
