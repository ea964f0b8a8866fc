#include "proxy_server.h"

#include "capture_file.h"
#include "capture_queue.h"
#include "relay.h"

#include <arpa/inet.h>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <memory>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

namespace pelkqelta::proxy {
namespace {

constexpr uint16_t kPort = 3000;
constexpr int kFlushEveryMs = 100;
constexpr uint64_t kSpinUs = 200; // how long to keep looking for traffic after the last

uint64_t monotonic_us() {
    timespec t{};
    ::clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<uint64_t>(t.tv_sec) * 1000000U + static_cast<uint64_t>(t.tv_nsec) / 1000U;
}

uint64_t monotonic_ms() {
    timespec t{};
    ::clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<uint64_t>(t.tv_sec) * 1000U + static_cast<uint64_t>(t.tv_nsec) / 1000000U;
}

sockaddr_in address_of(const std::string& dotted) {
    sockaddr_in where{};
    where.sin_family = AF_INET;
    where.sin_port = htons(kPort);
    ::inet_pton(AF_INET, dotted.c_str(), &where.sin_addr); // checked by the option parser
    return where;
}

// Requests and their answers are small and latency-bound: no coalescing delay on either side.
void set_no_delay(int fd) {
    const int on = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
}

int listen_on(const sockaddr_in& where, const std::string& name) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        std::fprintf(stderr, "qelta-proxy: socket: %s\n", std::strerror(errno));
        return -1;
    }
    const int on = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&where), sizeof where) != 0 ||
        ::listen(fd, 128) != 0) {
        std::fprintf(stderr, "qelta-proxy: cannot listen on %s: %s\n", name.c_str(),
                     std::strerror(errno));
        ::close(fd);
        return -1;
    }
    return fd;
}

class Proxy {
  public:
    Proxy(const ProxyOptions& o, CaptureQueue& writer, int listener, int signals)
        : options(o), capture(writer), listen_fd(listener), signal_fd(signals),
          hub(address_of(o.hub_address)) {}
    ~Proxy() {
        if (spare_fd >= 0) ::close(spare_fd);
    }
    Proxy(const Proxy&) = delete;
    Proxy& operator=(const Proxy&) = delete;

    void run() {
        uint64_t last_flush = monotonic_ms();
        uint64_t last_activity_us = 0;
        bool dirty = false;
        for (;;) {
            fds.clear();
            fds.push_back({signal_fd, POLLIN, 0});
            fds.push_back({listen_fd, POLLIN, 0});
            for (const auto& relay : relays) {
                fds.push_back({relay->client_fd(), relay->client_events(), 0});
                fds.push_back({relay->hub_fd(), relay->hub_events(), 0});
            }
            int timeout = -1;
            if (dirty) {
                const uint64_t since = monotonic_ms() - last_flush;
                timeout = since >= kFlushEveryMs ? 0 : static_cast<int>(kFlushEveryMs - since);
            }
            // Right after traffic the answer to it is usually microseconds away: look for it
            // without sleeping for a short while, since waking a sleeping process costs more
            // than the exchange itself on many machines (virtual ones above all).
            int ready = 0;
            const uint64_t spin_until = last_activity_us + kSpinUs;
            while ((ready = ::poll(fds.data(), fds.size(), 0)) == 0 &&
                   monotonic_us() < spin_until) {
            }
            if (ready == 0) ready = ::poll(fds.data(), fds.size(), timeout);
            if (ready > 0) last_activity_us = monotonic_us();
            if (ready < 0 && errno != EINTR) {
                std::fprintf(stderr, "qelta-proxy: poll: %s\n", std::strerror(errno));
                break;
            }
            if (ready > 0) {
                if (fds[0].revents != 0) break;      // a stop signal
                const size_t polled = relays.size(); // relays accepted now have no entry yet
                if (fds[1].revents != 0) accept_all();
                for (size_t i = 0; i < polled; ++i) {
                    Relay& relay = *relays[i];
                    const short client_events = fds[2 + 2 * i].revents;
                    const short hub_events = fds[3 + 2 * i].revents;
                    bool alive = true;
                    if (hub_events != 0) alive = relay.on_hub(hub_events, capture);
                    if (alive && client_events != 0) relay.on_client(client_events, capture);
                }
                dirty = true;
                reap();
            }
            if (dirty && monotonic_ms() - last_flush >= kFlushEveryMs) {
                capture.flush();
                last_flush = monotonic_ms();
                dirty = false;
            }
        }
        for (auto& relay : relays)
            end(*relay);
        relays.clear();
        capture.flush();
    }

  private:
    void accept_all() {
        for (;;) {
            sockaddr_in from{};
            socklen_t size = sizeof from;
            const int client = ::accept4(listen_fd, reinterpret_cast<sockaddr*>(&from), &size,
                                         SOCK_NONBLOCK | SOCK_CLOEXEC);
            if (client < 0) {
                if (errno == EINTR || errno == ECONNABORTED) continue;
                if (errno == EMFILE || errno == ENFILE) {
                    if (refuse_one()) continue;
                    return;
                }
                if (errno != EAGAIN && errno != EWOULDBLOCK)
                    std::fprintf(stderr, "qelta-proxy: accept: %s\n", std::strerror(errno));
                return;
            }
            set_no_delay(client);
            const int upstream = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
            if (upstream < 0) {
                std::fprintf(stderr, "qelta-proxy: socket: %s\n", std::strerror(errno));
                ::close(client);
                continue;
            }
            set_no_delay(upstream);
            const int connected =
                ::connect(upstream, reinterpret_cast<const sockaddr*>(&hub), sizeof hub);
            const bool in_progress = connected != 0 && errno == EINPROGRESS;
            if (connected != 0 && !in_progress) {
                std::fprintf(stderr, "qelta-proxy: cannot connect to the hub %s:%u: %s\n",
                             options.hub_address.c_str(), kPort, std::strerror(errno));
                ::close(upstream);
                ::close(client);
                continue;
            }
            relays.push_back(std::make_unique<Relay>(client, upstream, ntohl(from.sin_addr.s_addr),
                                                     ntohs(from.sin_port),
                                                     ntohl(hub.sin_addr.s_addr), true));
        }
    }

    // Out of descriptors: the waiting connection is accepted on the spare descriptor and closed
    // at once, so it does not wake the loop again and again.
    bool refuse_one() {
        if (spare_fd < 0) return false;
        ::close(spare_fd);
        const int waiting = ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
        if (waiting >= 0) ::close(waiting);
        std::fprintf(stderr, "qelta-proxy: out of descriptors: a connection was refused\n");
        spare_fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
        return waiting >= 0;
    }

    void end(Relay& relay) {
        relay.finish(capture);
        if (!relay.failure().empty())
            std::fprintf(stderr, "qelta-proxy: %s\n", relay.failure().c_str());
        if (options.summary) std::printf("%s\n", relay.summary().c_str());
        std::fflush(stdout);
    }

    void reap() {
        for (auto it = relays.begin(); it != relays.end();) {
            if ((*it)->ended()) {
                end(**it);
                it = relays.erase(it);
            } else {
                ++it;
            }
        }
    }

    const ProxyOptions& options;
    CaptureQueue& capture;
    int listen_fd, signal_fd;
    int spare_fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    sockaddr_in hub;
    std::vector<std::unique_ptr<Relay>> relays;
    std::vector<pollfd> fds;
};

} // namespace

int run_proxy(const ProxyOptions& options) {
    sigset_t stop_signals;
    sigemptyset(&stop_signals);
    sigaddset(&stop_signals, SIGINT);
    sigaddset(&stop_signals, SIGTERM);
    ::sigprocmask(SIG_BLOCK, &stop_signals, nullptr);
    std::signal(SIGPIPE, SIG_IGN);
    const int signals = ::signalfd(-1, &stop_signals, SFD_CLOEXEC);
    if (signals < 0) {
        std::fprintf(stderr, "qelta-proxy: signalfd: %s\n", std::strerror(errno));
        return 1;
    }

    const std::string name = options.listen_address + ":" + std::to_string(kPort);
    try {
        capture::CaptureWriter writer(options.output);
        const int listener = listen_on(address_of(options.listen_address), name);
        if (listener < 0) return 1;
        std::printf("listening on %s\n", name.c_str());
        std::fflush(stdout);
        CaptureQueue capture(writer);
        Proxy(options, capture, listener, signals).run();
        ::close(listener);
        capture.finish();
    } catch (const capture::CaptureError& error) {
        std::fprintf(stderr, "qelta-proxy: %s\n", error.what());
        return 1;
    }
    ::close(signals);
    return 0;
}

} // namespace pelkqelta::proxy
