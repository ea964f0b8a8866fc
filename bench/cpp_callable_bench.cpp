// Samples per second through the C++ interface's sample callables against the plain C callback,
// on the same loopback stream: a hub thread sends pre-built NOTE_SAMPLES frames as fast as the
// kernel takes them, and two receivers take turns reading them:
//   (c) the C interface: qelta_set_sample_callback with a function adding up the counts, driven
//       by qelta_poll;
//   (c++) pelkqelta::Hub with a lambda passed to on_samples doing the same, driven by
//       Hub::poll.
// Each run checks that every sample arrived. Figures are medians of interleaved runs, for
// 32-byte packets (where the per-packet cost shows) and 1400-byte packets. The program links
// the shared object, as an application does.
#include "bench_figures.h"
#include "bench_options.h"
#include "bench_sockets.h"
#include "loopback_hub.h"
#include "sample_stream_frames.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <pelkqelta.hpp>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

using namespace pelkqelta::bench;
using namespace pelkqelta::bench::stream_frames;
using Bytes = std::vector<uint8_t>;
using Clock = std::chrono::steady_clock;

namespace {

constexpr size_t kBlockSize = 1U << 20; // what the hub hands to one send

// The hub's side of one run: it waits for the receiver's first request (the sign that it is
// ready), sends the whole stream and closes.
std::thread serve_stream(const LoopbackHub& hub, const Bytes& block, size_t blocks) {
    return hub.serve([&block, blocks](int fd) {
        std::vector<uint8_t> request(request_size());
        if (!recv_exactly(fd, request.data(), request.size())) return;
        for (size_t b = 0; b < blocks && send_all(fd, block.data(), block.size()); ++b) {
        }
    });
}

struct Measured {
    double seconds = 0;
    uint64_t samples = 0;
};

void count_samples(void* user_data, const uint8_t*, uint32_t count) {
    *static_cast<uint64_t*>(user_data) += count;
}

Measured receive_c(const LoopbackHub& hub, const Bytes& block, size_t blocks) {
    std::thread server = serve_stream(hub, block, blocks);
    TavroClient* client = qelta_open(hub.host());
    if (client == nullptr) {
        std::fprintf(stderr, "cpp_callable_bench: qelta_open: %s\n", qelta_getlasterror());
        std::exit(2);
    }
    uint64_t samples = 0;
    qelta_set_sample_callback(client, kStreamKind, kStreamIndex, count_samples, &samples);
    qelta_send_heartbeat(client);
    const auto start = Clock::now();
    while (qelta_poll(client, 1000)) { // until the hub closes the connection
    }
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    qelta_close(client);
    server.join();
    return {seconds, samples};
}

Measured receive_cpp(const LoopbackHub& hub, const Bytes& block, size_t blocks) {
    std::thread server = serve_stream(hub, block, blocks);
    uint64_t samples = 0;
    Clock::time_point start;
    try {
        pelkqelta::Hub client(hub.host());
        client.on_samples(pelkqelta::StreamId(kStreamKind, kStreamIndex),
                          [&samples](const pelkqelta::SampleBlock& samples_block) {
                              samples += samples_block.count();
                          });
        client.heartbeat();
        start = Clock::now();
        for (;;) // until the hub closes the connection, which ends the poll with an Error
            client.poll(std::chrono::milliseconds(1000));
    } catch (const pelkqelta::OpenError& error) {
        std::fprintf(stderr, "cpp_callable_bench: %s\n", error.what());
        std::exit(2);
    } catch (const pelkqelta::Error&) {
    }
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    server.join();
    return {seconds, samples};
}

} // namespace

int main(int argc, char** argv) {
    const RunOptions options = parse_run_options(argc, argv, {7, 512});
    const int runs = options.runs;
    const int megabytes = options.megabytes;
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    pin_to(options.receiver_cpu);
    // The hub on 127.101.x.y, apart from the tests' ranges and the other benchmark's.
    const LoopbackHub hub(101, options.hub_cpu);
    const uint64_t total = static_cast<uint64_t>(megabytes) << 20;
    bool all_ok = true;

    std::printf("Sample callables on loopback, %d MiB per run (1400 B) and a quarter of that "
                "(32 B), median of %d interleaved runs\n",
                megabytes, runs);
    std::printf("%-7s %14s %14s %10s  %s\n", "packet", "C Msamples/s", "C++ Msamples/s", "C++ / C",
                "samples");
    for (const size_t packet : {size_t{32}, size_t{1400}}) {
        size_t frames_per_block = 0;
        uint64_t samples_per_frame = 0;
        const Bytes block = sample_frames(packet, kBlockSize, frames_per_block, samples_per_frame);
        const uint64_t bytes = packet == 32 ? total / 4 : total;
        const size_t blocks = std::max<size_t>(1, bytes / block.size());
        const uint64_t expected = frames_per_block * blocks * samples_per_frame;
        std::vector<double> c_rate, cpp_rate;
        bool ok = true;
        for (int run = 0; run < runs; ++run) {
            const Measured c = receive_c(hub, block, blocks);
            const Measured cpp = receive_cpp(hub, block, blocks);
            ok = ok && c.samples == expected && cpp.samples == expected;
            c_rate.push_back(static_cast<double>(c.samples) / c.seconds / 1e6);
            cpp_rate.push_back(static_cast<double>(cpp.samples) / cpp.seconds / 1e6);
        }
        all_ok = all_ok && ok;
        const double c_median = median(c_rate);
        const double cpp_median = median(cpp_rate);
        std::printf("%-7zu %14.1f %14.1f %10.3f  %s\n", packet, c_median, cpp_median,
                    cpp_median / c_median, ok ? "all arrived" : "LOST");
    }
    return all_ok ? 0 : 1;
}
