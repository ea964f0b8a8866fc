// session_example.cpp - the hub on a thread of its own, with reconnect: stream 0:0 is counted on
// the session's thread while the main thread reads the loss statistics once a second; if the
// connection is lost, the session reports it, reconnects with a growing delay and resumes
// streaming. Runs for SECONDS seconds.
// Usage: session_example [HOST [SECONDS]], HOST defaulting to 127.0.0.1, SECONDS to 5.
// Build: c++ -std=c++17 session_example.cpp $(pkg-config --cflags --libs pelkqelta)
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <pelkqelta.hpp>
#include <thread>

int main(int argc, char** argv) {
    using namespace pelkqelta;
    const int seconds = argc > 2 ? std::atoi(argv[2]) : 5;
    if (seconds < 1 || seconds > 3600) {
        std::fprintf(stderr, "session_example: SECONDS must be 1..3600\n");
        return 2;
    }
    ReconnectPolicy policy;
    policy.first_delay = std::chrono::milliseconds(50);
    policy.max_delay = std::chrono::milliseconds(500);
    policy.max_attempts = 20;
    std::atomic<unsigned long> samples{0};
    try {
        // The state callback runs on the session's thread.
        Session session(argc > 1 ? argv[1] : "127.0.0.1", policy, [](const ConnectionEvent& event) {
            std::printf("state: %s", state_name(event.state));
            if (event.attempt != 0) std::printf(" (attempt %d)", event.attempt);
            if (!event.reason.empty()) std::printf(": %s", event.reason.c_str());
            std::printf("\n");
            std::fflush(stdout);
        });
        session.on_samples(StreamId(0, 0),
                           [&](const SampleBlock& block) { samples += block.count(); });
        session.start_streaming(); // started again after every reconnect
        for (int second = 1; second <= seconds && session.running(); ++second) {
            std::this_thread::sleep_for(std::chrono::seconds(1));
            try {
                const LossStats loss = session.loss_stats(); // from this thread, serialised
                std::printf("%d s: %lu samples, loss statistics %u/%u/%u\n", second, samples.load(),
                            loss.f1, loss.f2, loss.f3);
            } catch (const Error& error) {
                // While the connection is down a call fails at once instead of waiting.
                std::printf("%d s: %lu samples, %s\n", second, samples.load(), error.what());
            }
            std::fflush(stdout);
        }
        const bool ran_to_the_end = session.running();
        session.stop(); // rethrows a sample callable's exception, if one ended the session
        std::printf("received %lu samples\n", samples.load());
        return ran_to_the_end ? 0 : 1;
    } catch (const Error& error) {
        std::fprintf(stderr, "session_example: %s\n", error.what());
        return 1;
    }
}
