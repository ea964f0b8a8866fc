// hub_example.cpp - the C++ interface on one thread: read the configuration, receive two
// streams for a second with lambdas, and report. Every failure arrives as an exception whose
// text names the operation and carries the library's text.
// Usage: hub_example [HOST], HOST defaulting to 127.0.0.1.
// Build: c++ -std=c++17 hub_example.cpp $(pkg-config --cflags --libs pelkqelta)
#include <chrono>
#include <cstdio>
#include <pelkqelta.hpp>

int main(int argc, char** argv) {
    using namespace pelkqelta;
    try {
        Hub hub(argc > 1 ? argv[1] : "127.0.0.1");
        const Config config = hub.config();
        std::printf("configuration: f1=%u f6=\"%s\"\n", unsigned{config.f1}, config.f6);

        // The lambdas run inside poll() (and inside the waits of other calls); a block is
        // valid only while they run.
        unsigned long pairs = 0;
        unsigned long quads = 0;
        float peak = 0;
        hub.on_samples(StreamId(kind::pair0, 0),
                       [&](const SampleBlock& block) { pairs += block.count(); });
        hub.on_samples(StreamId(kind::quad4, 2), [&](const SampleBlock& block) {
            for (uint32_t n = 0; n < block.count(); ++n) {
                for (int word = 0; word < block.words_per_sample(); ++word) {
                    if (block.f32(n, word) > peak) peak = block.f32(n, word);
                }
            }
            quads += block.count();
        });

        ChannelSelection selection{};
        selection.entries_count = 2;
        selection.entries[0] = {static_cast<uint8_t>(StreamId(0, 0).slot()), true, 0};
        selection.entries[1] = {static_cast<uint8_t>(StreamId(4, 2).slot()), true, 0};
        hub.select_channels(selection);
        hub.start_streaming();
        hub.poll(std::chrono::seconds(1));
        hub.stop_streaming();
        std::printf("stream 0:0: %lu samples\n", pairs);
        std::printf("stream 4:2: %lu samples, peak %.1f\n", quads, static_cast<double>(peak));
        return 0;
    } catch (const Error& error) {
        std::fprintf(stderr, "hub_example: %s\n", error.what());
        return 1;
    }
}
