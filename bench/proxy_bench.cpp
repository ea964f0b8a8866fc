// What the recording proxy costs an application: a hub thread on loopback answers requests and
// streams pre-built NOTE_SAMPLES frames; the library talks to it directly and through a
// qelta-proxy process that records everything to a capture file, in interleaved runs.
//   (1) qelta_get_config round trip, through the proxy / direct (target <= 1.5);
//   (2) samples per second received with a callback, through the proxy / direct (target >= 0.8),
//       with the hub pacing its stream at 125 MB/s (the line rate of gigabit Ethernet, more than
//       a hub's link carries) and, as a ceiling, with the hub sending as fast as loopback takes
//       it, where the proxy's own work per byte (receive and send on one thread, segments and the
//       file write on another) bounds what it passes;
//   (3) the proxy's CPU time, as a share of one core: with one idle application connected (a
//       quiet link), and while it passes 2,000 one-sample packets a second;
//   (4) 3,000 idle application connections held open through the proxy: the qelta_get_config
//       round trip through it beside them, against the one without them, and its CPU share.
// Addresses: the hub on 127.122.A.B, the proxy on 127.122.A.B+1, A.B from the process id.
#include "bench_figures.h"
#include "bench_options.h"
#include "bench_sockets.h"
#include "bench_streams.h"
#include "pelkqelta.h"

#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <netinet/in.h>
#include <poll.h>
#include <spawn.h>
#include <string>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;
using pelkqelta::bench::Bytes;
using pelkqelta::bench::die;
using pelkqelta::bench::median;
using pelkqelta::bench::parse_int;
using pelkqelta::bench::recv_exactly;
using pelkqelta::bench::seconds_since;
using pelkqelta::bench::send_all;

// The hub: accepts connections on port 3000 of its address and runs each on a thread of its own:
// requests answered (a Config for CMD_GET_CONFIG, an empty response otherwise), and after a
// heartbeat `stream_bytes` of sample frames, then a close.
class BenchHub {
  public:
    BenchHub(std::string at, const Bytes& block, size_t blocks)
        : address(std::move(at)), listener(pelkqelta::bench::listen_on(address, 4096)),
          stream_block(&block), stream_blocks(blocks) {
        acceptor = std::thread([this] { accept_loop(); });
    }
    ~BenchHub() {
        ::shutdown(listener, SHUT_RDWR);
        acceptor.join();
        ::close(listener);
        for (auto& t : connections)
            t.join();
    }
    const char* host() const { return address.c_str(); }
    // Bytes per second of the streams that start from now on; 0: as fast as loopback takes them.
    void set_pace(double bytes_per_second) { pace = bytes_per_second; }
    // What the streams that start from now on send; only while none streams.
    void set_stream(const Bytes& block, size_t blocks) {
        stream_block = &block;
        stream_blocks = blocks;
    }
    size_t accepted() const { return accepted_count.load(); }

  private:
    void accept_loop() {
        for (;;) {
            const int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) return;
            pelkqelta::bench::no_delay(fd);
            ++accepted_count;
            connections.emplace_back([this, fd] {
                serve(fd);
                ::close(fd);
            });
        }
    }

    void serve(int fd) const {
        static const Bytes config = pelkqelta::bench::hub_frame(
            pelkqelta::CMD_GET_CONFIG, {0x08, 0xC8, 0x01, 0x10, 0x01, 0x1D, 0x00, 0x00, 0xC0, 0x3F,
                                        0x32, 0x04, 'b', 'e', 'n', 'c'});
        uint8_t header[pelkqelta::kHeaderSize];
        uint8_t payload[65536];
        while (recv_exactly(fd, header, sizeof header)) {
            const size_t length = static_cast<size_t>(header[4]) << 8 | header[5];
            const size_t payload_size = length > sizeof header ? length - sizeof header : 0;
            if (!recv_exactly(fd, payload, payload_size)) return;
            if (header[3] == pelkqelta::CMD_HEARTBEAT) {
                const double rate = pace.load();
                const Bytes& block = *stream_block;
                const auto start = Clock::now();
                for (size_t b = 0; b < stream_blocks; ++b) {
                    if (!send_all(fd, block.data(), block.size())) return;
                    if (rate > 0)
                        std::this_thread::sleep_until(
                            start + std::chrono::duration_cast<Clock::duration>(
                                        std::chrono::duration<double>(
                                            static_cast<double>((b + 1) * block.size()) / rate)));
                }
                return;
            }
            if (header[3] == pelkqelta::CMD_GET_CONFIG) {
                if (!send_all(fd, config.data(), config.size())) return;
            } else {
                const Bytes empty = pelkqelta::bench::hub_frame(header[3]);
                if (!send_all(fd, empty.data(), empty.size())) return;
            }
        }
    }

    std::string address;
    int listener;
    const Bytes* stream_block;
    size_t stream_blocks;
    std::atomic<double> pace{0};
    std::atomic<size_t> accepted_count{0};
    std::thread acceptor;
    std::vector<std::thread> connections;
};

// qelta-proxy between the library and the hub, recording to a temporary file.
class ProxyProcess {
  public:
    ProxyProcess(const std::string& program, const std::string& listen, const std::string& hub) {
        char path[] = "/tmp/proxy-bench-XXXXXX";
        const int file = ::mkstemp(path);
        if (file < 0) die("mkstemp");
        ::close(file);
        capture = path;
        int pipe_ends[2];
        if (::pipe2(pipe_ends, O_CLOEXEC) != 0) die("pipe");
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, pipe_ends[1], 1);
        std::vector<std::string> args = {program, "--listen", listen, "--hub", hub, "-o", capture};
        std::vector<char*> argv;
        for (auto& a : args)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        if (posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ) != 0)
            die("posix_spawn qelta-proxy");
        posix_spawn_file_actions_destroy(&actions);
        ::close(pipe_ends[1]);
        // Ready once it has printed its "listening on" line.
        std::string line;
        char c = 0;
        while (::read(pipe_ends[0], &c, 1) == 1 && c != '\n')
            line += c;
        ::close(pipe_ends[0]);
        if (line != "listening on " + listen + ":3000") {
            std::fprintf(stderr, "proxy_bench: qelta-proxy did not start: %s\n", line.c_str());
            std::exit(2);
        }
    }
    ~ProxyProcess() {
        ::kill(pid, SIGTERM);
        int status = 0;
        ::waitpid(pid, &status, 0);
        std::remove(capture.c_str());
    }

    // The CPU time the proxy has used so far, in seconds.
    double cpu_seconds() const {
        const std::string path = "/proc/" + std::to_string(pid) + "/stat";
        std::FILE* file = std::fopen(path.c_str(), "r");
        if (file == nullptr) die("/proc/PID/stat");
        char text[1024] = {};
        const size_t n = std::fread(text, 1, sizeof text - 1, file);
        std::fclose(file);
        text[n] = 0;
        // Fields 14 and 15, user and system time in clock ticks, after the ")" of the name.
        const char* at = std::strrchr(text, ')');
        unsigned long user = 0, system = 0;
        if (at == nullptr ||
            std::sscanf(at + 2, "%*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %lu %lu", &user,
                        &system) != 2)
            die("/proc/PID/stat fields");
        return static_cast<double>(user + system) / static_cast<double>(::sysconf(_SC_CLK_TCK));
    }

  private:
    pid_t pid = -1;
    std::string capture;
};

// The proxy's CPU share of one core while `work` runs.
double cpu_share(const ProxyProcess& proxy, const std::function<void()>& work) {
    const double cpu_before = proxy.cpu_seconds();
    const auto start = Clock::now();
    work();
    return (proxy.cpu_seconds() - cpu_before) / seconds_since(start);
}

// `count` connections to `host`:3000 that send nothing, kept open while the object lives.
class IdleConnections {
  public:
    IdleConnections(const std::string& host, size_t count) {
        sockaddr_in where{};
        where.sin_family = AF_INET;
        where.sin_port = htons(3000);
        ::inet_pton(AF_INET, host.c_str(), &where.sin_addr);
        for (size_t i = 0; i < count; ++i) {
            const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&where), sizeof where) != 0)
                die("idle connection");
            fds.push_back(fd);
        }
    }
    ~IdleConnections() {
        for (const int fd : fds)
            ::close(fd);
    }
    IdleConnections(const IdleConnections&) = delete;
    IdleConnections& operator=(const IdleConnections&) = delete;

  private:
    std::vector<int> fds;
};

TavroClient* open_or_die(const char* host) {
    TavroClient* client = qelta_open(host);
    if (client == nullptr) {
        std::fprintf(stderr, "proxy_bench: qelta_open %s: %s\n", host, qelta_getlasterror());
        std::exit(2);
    }
    return client;
}

// Median microseconds of `calls` qelta_get_config calls on one connection.
double get_round_trip_us(const char* host, int calls) {
    TavroClient* client = open_or_die(host);
    Config config;
    std::vector<double> times;
    for (int i = 0; i < calls; ++i) {
        const auto start = Clock::now();
        if (!qelta_get_config(client, &config)) {
            std::fprintf(stderr, "proxy_bench: get: %s\n", qelta_getlasterror());
            std::exit(1);
        }
        times.push_back(seconds_since(start) * 1e6);
    }
    qelta_close(client);
    return median(times);
}

void count_samples(void* user_data, const uint8_t*, uint32_t count) {
    *static_cast<uint64_t*>(user_data) += count;
}

// Samples per second of one whole stream; `samples` receives the count that arrived.
double stream_rate(const char* host, uint64_t& samples) {
    TavroClient* client = open_or_die(host);
    samples = 0;
    qelta_set_sample_callback(client, pelkqelta::bench::kStreamKind, pelkqelta::bench::kStreamIndex,
                              count_samples, &samples);
    qelta_send_heartbeat(client); // the hub's signal to stream
    const auto start = Clock::now();
    while (qelta_poll(client, 2000)) {
    }
    const double seconds = seconds_since(start);
    qelta_close(client);
    return static_cast<double>(samples) / seconds;
}

} // namespace

int main(int argc, char** argv) {
    int runs = 5;
    int megabytes = 256;
    std::string proxy_program = QELTA_PROXY_PROGRAM;
    for (int i = 1; i + 1 < argc; i += 2) {
        if (std::strcmp(argv[i], "--runs") == 0) {
            runs = parse_int(argv[i + 1], "--runs");
        } else if (std::strcmp(argv[i], "--megabytes") == 0) {
            megabytes = parse_int(argv[i + 1], "--megabytes");
        } else if (std::strcmp(argv[i], "--proxy") == 0) {
            proxy_program = argv[i + 1];
        } else {
            std::fprintf(stderr, "usage: proxy_bench [--runs N] [--megabytes N] [--proxy PATH]\n");
            return 2;
        }
    }
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    const unsigned pid = static_cast<unsigned>(::getpid());
    const std::string prefix = "127.122." + std::to_string(pid / 125 % 250 + 1) + ".";
    const unsigned last = 2 * (pid % 125) + 1;
    const std::string hub_address = prefix + std::to_string(last);
    const std::string proxy_address = prefix + std::to_string(last + 1);

    size_t frames_per_block = 0;
    const Bytes block = pelkqelta::bench::sample_block(1400, 1 << 20, &frames_per_block);
    const size_t blocks =
        std::max<size_t>(1, (static_cast<size_t>(megabytes) << 20) / block.size());
    const uint64_t expected_samples = static_cast<uint64_t>(frames_per_block) * blocks *
                                      pelkqelta::bench::samples_per_packet(1400);
    BenchHub hub(hub_address, block, blocks);
    const ProxyProcess proxy(proxy_program, proxy_address, hub_address);
    using namespace std::chrono_literals;

    constexpr double kLineRate = 125e6; // gigabit Ethernet, in bytes per second
    std::vector<double> direct_rtt, proxied_rtt, direct_paced, proxied_paced, direct_blast,
        proxied_blast;
    bool all_arrived = true;
    auto stream = [&](const char* host, std::vector<double>& into) {
        uint64_t samples = 0;
        into.push_back(stream_rate(host, samples));
        all_arrived = all_arrived && samples == expected_samples;
    };
    for (int run = 0; run < runs; ++run) {
        direct_rtt.push_back(get_round_trip_us(hub.host(), 2000));
        proxied_rtt.push_back(get_round_trip_us(proxy_address.c_str(), 2000));
        hub.set_pace(kLineRate);
        stream(hub.host(), direct_paced);
        stream(proxy_address.c_str(), proxied_paced);
        hub.set_pace(0);
        stream(hub.host(), direct_blast);
        stream(proxy_address.c_str(), proxied_blast);
    }
    const double rtt_direct = median(direct_rtt), rtt_proxied = median(proxied_rtt);
    std::printf("Recording proxy, median of %d interleaved runs (2000 gets, %d MiB of 1400-byte "
                "packets each)\n",
                runs, megabytes);
    std::printf("%-34s %12s %12s %8s %8s\n", "measure", "proxy", "direct", "ratio", "target");
    std::printf("%-34s %10.1f us %10.1f us %8.2f %8s\n", "qelta_get_config round trip", rtt_proxied,
                rtt_direct, rtt_proxied / rtt_direct, "<= 1.5");
    const auto rate_row = [](const char* what, const std::vector<double>& proxied,
                             const std::vector<double>& direct, const char* target) {
        std::printf("%-34s %7.1f Ms/s %7.1f Ms/s %8.2f %8s\n", what, median(proxied) / 1e6,
                    median(direct) / 1e6, median(proxied) / median(direct), target);
    };
    rate_row("samples/s, hub paced at 125 MB/s", proxied_paced, direct_paced, ">= 0.8");
    rate_row("samples/s, hub unpaced (ceiling)", proxied_blast, direct_blast, "");

    // (3) CPU: a quiet link, then 2,000 one-sample packets a second for three seconds.
    const Bytes one_sample = pelkqelta::bench::sample_block(pelkqelta::kRtpHeaderSize + 8, 1);
    constexpr double kPacketsPerSecond = 2000, kStreamSeconds = 3;
    hub.set_stream(one_sample, static_cast<size_t>(kPacketsPerSecond * kStreamSeconds));
    hub.set_pace(kPacketsPerSecond * static_cast<double>(one_sample.size()));
    std::vector<double> quiet_cpu, streaming_cpu;
    for (int run = 0; run < runs; ++run) {
        TavroClient* idle = open_or_die(proxy_address.c_str());
        quiet_cpu.push_back(cpu_share(proxy, [] { std::this_thread::sleep_for(2s); }));
        qelta_close(idle);
        streaming_cpu.push_back(cpu_share(proxy, [&] {
            uint64_t samples = 0;
            stream_rate(proxy_address.c_str(), samples);
        }));
    }
    std::printf("%-34s %9.2f %% %12s %8s %8s\n", "proxy CPU, one idle connection",
                100 * median(quiet_cpu), "", "", "0");
    std::printf("%-34s %9.2f %% %12s %8s %8s\n", "proxy CPU, 2,000 packets/s",
                100 * median(streaming_cpu), "", "", "");

    // (4) 3,000 idle connections through the proxy (each one a hub connection too).
    constexpr size_t kIdle = 3000;
    rlimit files{};
    ::getrlimit(RLIMIT_NOFILE, &files);
    files.rlim_cur = files.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &files);
    const size_t accepted_before = hub.accepted();
    std::vector<double> crowded_rtt, crowded_cpu;
    {
        const IdleConnections idle(proxy_address, kIdle);
        while (hub.accepted() < accepted_before + kIdle)
            std::this_thread::sleep_for(10ms);
        for (int run = 0; run < runs; ++run) {
            crowded_rtt.push_back(get_round_trip_us(proxy_address.c_str(), 2000));
            crowded_cpu.push_back(cpu_share(proxy, [] { std::this_thread::sleep_for(1s); }));
        }
    }
    std::printf("%-34s %10.1f us %10.1f us %8.2f %8s\n", "round trip, 3,000 idle connections",
                median(crowded_rtt), rtt_proxied, median(crowded_rtt) / rtt_proxied, "<= 1.2");
    std::printf("%-34s %9.2f %% %12s %8s %8s\n", "proxy CPU, 3,000 idle connections",
                100 * median(crowded_cpu), "", "", "0");
    std::printf("%s\n", all_arrived ? "every sample arrived" : "SAMPLES LOST");
    return all_arrived ? 0 : 1;
}
