// End to end on loopback: a hub thread streams pre-built NOTE_SAMPLES frames as fast as the
// kernel takes them, and three receivers take turns reading them:
//   (a) a plain recv loop that only counts bytes, the machine's limit;
//   (b) the tools' frame follower alone, counting the samples of the stream;
//   (c) the library, with a callback on the stream, driven by qelta_poll.
// Then the round trips of qelta_get_config and qelta_set_config against the same bytes exchanged
// over a raw socket, and qelta_get_config while the hub streams at full speed.
//
// Every figure is the median of interleaved runs. The program links the shared object, as an
// application does.
#include "bench_figures.h"
#include "bench_messages.h"
#include "bench_options.h"
#include "bench_sockets.h"
#include "bench_streams.h"
#include "loopback_hub.h"
#include "pelkqelta.h"
#include "sample_counter.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <netinet/in.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

using namespace pelkqelta::bench;
using Clock = std::chrono::steady_clock;

namespace {

constexpr size_t kReceiveSize = 65536;
constexpr size_t kBlockSize = 1U << 20; // what the hub hands to one send

// ---- Throughput ------------------------------------------------------------------------------

struct StreamPlan {
    size_t packet_size;
    Bytes block; // whole frames
    size_t frames_per_block;
    size_t blocks;
    uint64_t bytes() const { return block.size() * blocks; }
    uint64_t frames() const { return frames_per_block * blocks; }
    uint64_t samples() const { return frames() * samples_per_packet(packet_size); }
};

// The hub waits for the receiver's first request (a heartbeat: the signal that it is ready),
// then sends the whole stream and closes.
void stream_job(int fd, const StreamPlan& plan) {
    uint8_t request[pelkqelta::kHeaderSize];
    if (!recv_exactly(fd, request, sizeof request)) return;
    for (size_t b = 0; b < plan.blocks; ++b) {
        if (!send_all(fd, plan.block.data(), plan.block.size())) return;
    }
}

const Bytes kStartSignal = request_frame(pelkqelta::CMD_HEARTBEAT);

struct Measured {
    double seconds = 0;
    uint64_t count = 0; // bytes for (a), samples for (b) and (c)
};

// Receives the stream over a raw connection, handing each chunk to `take`, until the hub
// closes the connection; returns the seconds from the start signal to the end.
template <class Take>
double receive_raw(const LoopbackHub& hub, const StreamPlan& plan, Take take) {
    std::thread server = hub.serve([&](int fd) { stream_job(fd, plan); });
    const int fd = hub.connect_raw();
    static uint8_t buffer[kReceiveSize];
    send_all(fd, kStartSignal.data(), kStartSignal.size());
    const auto start = Clock::now();
    for (;;) {
        const ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) break;
        take(buffer, static_cast<size_t>(got));
    }
    const double seconds = seconds_since(start);
    ::close(fd);
    server.join();
    return seconds;
}

Measured receive_plain(const LoopbackHub& hub, const StreamPlan& plan) {
    uint64_t bytes = 0;
    const double seconds =
        receive_raw(hub, plan, [&](const uint8_t*, size_t size) { bytes += size; });
    return {seconds, bytes};
}

Measured receive_parsed(const LoopbackHub& hub, const StreamPlan& plan) {
    SampleCounter parser;
    const double seconds = receive_raw(
        hub, plan, [&](const uint8_t* bytes, size_t size) { parser.feed(bytes, size); });
    return {seconds, parser.bad ? 0 : parser.samples};
}

void count_samples(void* user_data, const uint8_t*, uint32_t count) {
    *static_cast<uint64_t*>(user_data) += count;
}

Measured receive_library(const LoopbackHub& hub, const StreamPlan& plan) {
    std::thread server = hub.serve([&](int fd) { stream_job(fd, plan); });
    TavroClient* client = qelta_open(hub.host());
    if (client == nullptr) {
        std::fprintf(stderr, "loopback_bench: qelta_open: %s\n", qelta_getlasterror());
        std::exit(2);
    }
    uint64_t samples = 0;
    qelta_set_sample_callback(client, kStreamKind, kStreamIndex, count_samples, &samples);
    qelta_send_heartbeat(client);
    const auto start = Clock::now();
    // Polls until the hub closes the connection at the end of the stream.
    while (qelta_poll(client, 1000)) {
    }
    Measured result{seconds_since(start), samples};
    qelta_close(client);
    server.join();
    return result;
}

struct ThroughputRow {
    size_t packet_size;
    double plain_mbs, parsed_mbs, library_mbs;
    double parsed_msps, library_msps; // million samples per second
    bool counts_ok;
};

ThroughputRow throughput(const LoopbackHub& hub, size_t packet_size, uint64_t total_bytes,
                         int runs) {
    StreamPlan plan{packet_size, {}, 0, 0};
    plan.block = sample_block(packet_size, kBlockSize, &plan.frames_per_block);
    plan.blocks = std::max<uint64_t>(1, total_bytes / plan.block.size());
    std::vector<double> plain, parsed, library;
    bool ok = true;
    for (int run = 0; run < runs; ++run) {
        const Measured a = receive_plain(hub, plan);
        const Measured b = receive_parsed(hub, plan);
        const Measured c = receive_library(hub, plan);
        ok =
            ok && a.count == plan.bytes() && b.count == plan.samples() && c.count == plan.samples();
        plain.push_back(a.seconds);
        parsed.push_back(b.seconds);
        library.push_back(c.seconds);
    }
    const double mb = static_cast<double>(plan.bytes()) / 1e6;
    const double ms = static_cast<double>(plan.samples()) / 1e6;
    return ThroughputRow{packet_size,
                         mb / median(plain),
                         mb / median(parsed),
                         mb / median(library),
                         ms / median(parsed),
                         ms / median(library),
                         ok};
}

// ---- Round trips -----------------------------------------------------------------------------

// Answers every request until the client closes: a Config for CMD_GET_CONFIG, an
// acknowledgement for CMD_SET_CONFIG, an empty response for anything else. The Config payload is
// the encoding of the first CMD_SET_CONFIG it receives, so get and set carry the same bytes.
void answer_job(int fd, Bytes* config_payload) {
    static const Bytes ack = hub_frame(pelkqelta::CMD_SET_CONFIG, {pelkqelta::kAcknowledged});
    Bytes config_response;
    uint8_t header[pelkqelta::kHeaderSize];
    uint8_t payload[65536];
    while (recv_exactly(fd, header, sizeof header)) {
        const size_t length = static_cast<size_t>(header[4]) << 8 | header[5];
        const size_t payload_size = length > sizeof header ? length - sizeof header : 0;
        if (!recv_exactly(fd, payload, payload_size)) return;
        const uint8_t code = header[3];
        if (code == pelkqelta::CMD_SET_CONFIG) {
            if (config_payload->empty()) config_payload->assign(payload, payload + payload_size);
            if (!send_all(fd, ack.data(), ack.size())) return;
        } else if (code == pelkqelta::CMD_GET_CONFIG) {
            if (config_response.empty()) {
                config_response = hub_frame(pelkqelta::CMD_GET_CONFIG, *config_payload);
            }
            if (!send_all(fd, config_response.data(), config_response.size())) return;
        } else {
            const Bytes empty = hub_frame(code);
            if (!send_all(fd, empty.data(), empty.size())) return;
        }
    }
}

struct RoundTripRow {
    double library_get_us, raw_get_us, library_set_us, raw_set_us;
    bool ok;
};

// One raw exchange: the request goes out in one send, the response is read to its last byte.
bool raw_exchange(int fd, const Bytes& request, size_t response_size) {
    static uint8_t response[65536];
    return send_all(fd, request.data(), request.size()) &&
           recv_exactly(fd, response, response_size);
}

RoundTripRow round_trips(const LoopbackHub& hub, int rounds, int calls_per_round,
                         Bytes& config_payload) {
    std::thread library_side = hub.serve([&](int fd) { answer_job(fd, &config_payload); });
    TavroClient* client = qelta_open(hub.host());
    if (client == nullptr) die("qelta_open");
    const Config config = full_config();
    // The hub records the encoding before it acknowledges, so it is known once this returns.
    bool ok = qelta_set_config(client, &config);
    Bytes raw_side_payload = config_payload;
    std::thread raw_side = hub.serve([&](int fd) { answer_job(fd, &raw_side_payload); });
    const int raw = hub.connect_raw();

    const Bytes get_request = request_frame(pelkqelta::CMD_GET_CONFIG);
    const Bytes set_request = request_frame(pelkqelta::CMD_SET_CONFIG, config_payload);
    const size_t get_response = pelkqelta::kHeaderSize + config_payload.size();
    const size_t set_response = pelkqelta::kHeaderSize + 1;

    std::vector<double> library_get, raw_get, library_set, raw_set;
    auto time_calls = [&](std::vector<double>& into, auto&& call) {
        for (int i = 0; i < calls_per_round; ++i) {
            const auto start = Clock::now();
            ok = call() && ok;
            into.push_back(seconds_since(start) * 1e6);
        }
    };
    Config got{};
    for (int round = 0; round < rounds; ++round) {
        time_calls(library_get, [&] { return qelta_get_config(client, &got); });
        time_calls(raw_get, [&] { return raw_exchange(raw, get_request, get_response); });
        time_calls(library_set, [&] { return qelta_set_config(client, &config); });
        time_calls(raw_set, [&] { return raw_exchange(raw, set_request, set_response); });
    }
    ok = ok && std::memcmp(&got, &config, sizeof got) == 0;
    qelta_close(client);
    ::close(raw);
    library_side.join();
    raw_side.join();
    return RoundTripRow{median(library_get), median(raw_get), median(library_set), median(raw_set),
                        ok};
}

// ---- A get while the hub streams ---------------------------------------------------------------

struct LoadedGetRow {
    double median_ms, worst_ms;
    double stream_mbs; // what the client took in meanwhile
    bool ok;
};

// Streams 1400-byte sample frames without pause; between two blocks of whole frames it answers
// any request that has arrived. Ends when the client closes.
void streaming_answer_job(int fd, const Bytes& block, const Bytes& config_response,
                          std::atomic<uint64_t>* sent) {
    static const Bytes heartbeat = hub_frame(pelkqelta::CMD_HEARTBEAT);
    Bytes pending_request;
    uint8_t incoming[4096];
    for (;;) {
        if (!send_all(fd, block.data(), block.size())) return;
        sent->fetch_add(block.size(), std::memory_order_relaxed);
        for (;;) {
            const ssize_t got = ::recv(fd, incoming, sizeof incoming, MSG_DONTWAIT);
            if (got == 0) return;
            if (got < 0) break;
            pending_request.insert(pending_request.end(), incoming, incoming + got);
        }
        while (pending_request.size() >= pelkqelta::kHeaderSize) {
            const size_t length = static_cast<size_t>(pending_request[4]) << 8 | pending_request[5];
            if (pending_request.size() < length) break;
            const uint8_t code = pending_request[3];
            pending_request.erase(pending_request.begin(),
                                  pending_request.begin() + static_cast<ptrdiff_t>(length));
            const Bytes& answer = code == pelkqelta::CMD_GET_CONFIG ? config_response : heartbeat;
            if (!send_all(fd, answer.data(), answer.size())) return;
        }
    }
}

LoadedGetRow get_while_streaming(const LoopbackHub& hub, const Bytes& config_payload, int gets) {
    size_t frames = 0;
    const Bytes block = sample_block(1400, 64 * 1024, &frames);
    const Bytes config_response = hub_frame(pelkqelta::CMD_GET_CONFIG, config_payload);
    std::atomic<uint64_t> sent{0};
    std::thread server =
        hub.serve([&](int fd) { streaming_answer_job(fd, block, config_response, &sent); });
    TavroClient* client = qelta_open(hub.host());
    if (client == nullptr) die("qelta_open");
    uint64_t samples = 0;
    qelta_set_sample_callback(client, kStreamKind, kStreamIndex, count_samples, &samples);
    bool ok = qelta_poll(client, 200); // let the stream reach full speed and fill the buffers
    const Config expected = full_config();
    std::vector<double> latencies;
    const auto start = Clock::now();
    const uint64_t samples_before = samples;
    for (int i = 0; i < gets && ok; ++i) {
        ok = qelta_poll(client, 10);
        Config got{};
        const auto asked = Clock::now();
        ok = ok && qelta_get_config(client, &got);
        latencies.push_back(seconds_since(asked) * 1e3);
        ok = ok && std::memcmp(&got, &expected, sizeof got) == 0;
    }
    const double elapsed = seconds_since(start);
    const double frames_taken = static_cast<double>(samples - samples_before) /
                                static_cast<double>(samples_per_packet(1400));
    const double stream_mbs = frames_taken * (1400 + pelkqelta::kHeaderSize) / elapsed / 1e6;
    qelta_close(client);
    server.join();
    return LoadedGetRow{median(latencies), *std::max_element(latencies.begin(), latencies.end()),
                        stream_mbs, ok && samples > 0};
}

} // namespace

int main(int argc, char** argv) {
    const RunOptions options = parse_run_options(argc, argv, {7, 512});
    const int runs = options.runs;
    const int megabytes = options.megabytes;
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    pin_to(options.receiver_cpu);
    // The hub on 127.99.x.y, apart from the ranges the tests use.
    const LoopbackHub hub(99, options.hub_cpu);
    const uint64_t total = static_cast<uint64_t>(megabytes) << 20;
    bool all_ok = true;

    std::printf("Throughput on loopback, %d MiB per run (1400 B) and a quarter of that (32 B), "
                "median of %d interleaved runs\n",
                megabytes, runs);
    std::printf("%-7s %10s %10s %10s %9s %9s %8s %8s  %s\n", "packet", "recv MB/s", "parse MB/s",
                "lib MB/s", "parse Ms/s", "lib Ms/s", "(c)/(a)", "(c)/(b)", "samples");
    for (const size_t packet : {size_t{1400}, size_t{32}}) {
        const ThroughputRow row = throughput(hub, packet, packet == 32 ? total / 4 : total, runs);
        all_ok = all_ok && row.counts_ok;
        std::printf("%-7zu %10.0f %10.0f %10.0f %9.1f %9.1f %8.3f %8.3f  %s\n", row.packet_size,
                    row.plain_mbs, row.parsed_mbs, row.library_mbs, row.parsed_msps,
                    row.library_msps, row.library_mbs / row.plain_mbs,
                    row.library_mbs / row.parsed_mbs, row.counts_ok ? "all arrived" : "LOST");
    }

    Bytes config_payload;
    const RoundTripRow rtt = round_trips(hub, runs, 2000, config_payload);
    all_ok = all_ok && rtt.ok;
    std::printf("\nRound trips, median of %d calls each (interleaved rounds)\n", runs * 2000);
    std::printf("%-18s %10s %10s %8s\n", "call", "library us", "raw us", "ratio");
    std::printf("%-18s %10.1f %10.1f %8.3f\n", "qelta_get_config", rtt.library_get_us,
                rtt.raw_get_us, rtt.library_get_us / rtt.raw_get_us);
    std::printf("%-18s %10.1f %10.1f %8.3f\n", "qelta_set_config", rtt.library_set_us,
                rtt.raw_set_us, rtt.library_set_us / rtt.raw_set_us);

    const LoadedGetRow loaded = get_while_streaming(hub, config_payload, 50);
    all_ok = all_ok && loaded.ok;
    std::printf("\nqelta_get_config while the hub streams 1400 B packets: median %.2f ms, worst "
                "%.2f ms (stream meanwhile %.0f MB/s)%s\n",
                loaded.median_ms, loaded.worst_ms, loaded.stream_mbs, loaded.ok ? "" : " FAILED");
    return all_ok ? 0 : 1;
}
