#include "proxy_server.h"

#include "capture_file.h"
#include "capture_queue.h"
#include "listen_socket.h"
#include "proxy_log.h"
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
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <unistd.h>
#include <unordered_map>
#include <vector>

namespace pelkqelta::proxy {
namespace {

constexpr uint16_t kPort = protocol::kHubPort;
constexpr int kFlushEveryMs = 100;
constexpr int kProbeEveryMs = 1000; // how often an unreachable hub is tried again
constexpr int kEventsPerWait = 256;
// After a request is passed on to the hub, its answer is usually microseconds away, and after an
// answer an application that is busy asking sends its next request as soon: the loop looks for
// them without sleeping for a short while, since waking a sleeping process costs more than the
// exchange itself on many machines (virtual ones above all). Only an application's requests
// start that, and answers within a millisecond of one: a stream of samples or a quiet link costs
// no such time.
constexpr uint64_t kAnswerSpinUs = 200;
constexpr uint64_t kExchangeUs = 1000; // how long after a request the hub's bytes count as answers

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

sockaddr_in address_of(const std::string& dotted, uint16_t port = kPort) {
    // The option parser took only dotted addresses.
    return protocol::ipv4_endpoint(dotted, port).value_or(sockaddr_in{});
}

// Requests and their answers are small and latency-bound: no coalescing delay on either side.
void set_no_delay(int fd) {
    const int on = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
}

int listen_on(const sockaddr_in& where, const std::string& name) {
    const int fd = protocol::listen_on(where, 1024, protocol::Blocking::nonblocking);
    if (fd < 0) {
        std::fprintf(stderr, "qelta-proxy: cannot listen on %s: %s\n", name.c_str(),
                     std::strerror(errno));
    }
    return fd;
}

// True when `dotted` is an address of this host: a socket can be bound to it.
bool is_own_address(const std::string& dotted) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    const sockaddr_in where = address_of(dotted, 0);
    const bool own = ::bind(fd, reinterpret_cast<const sockaddr*>(&where), sizeof where) == 0;
    ::close(fd);
    return own;
}

// Each application connection needs two descriptors: take all the system allows.
void raise_descriptor_limit() {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
        limit.rlim_cur = limit.rlim_max;
        ::setrlimit(RLIMIT_NOFILE, &limit);
    }
}

// What an epoll event stands for: the signals, the listener, the probe of an unreachable hub,
// or one side of a relay (the relay's address with the low bit telling which side).
enum Tag : uint64_t { kSignalTag = 1, kListenTag = 3, kProbeTag = 5 };

class Proxy {
  public:
    Proxy(const ProxyOptions& o, CaptureQueue& writer, int listener, int signals)
        : options(o), capture(writer), listen_fd(listener), signal_fd(signals),
          hub(address_of(o.hub_address)),
          listen_name(o.listen_address + ":" + std::to_string(kPort)),
          hub_name(o.hub_address + ":" + std::to_string(kPort)) {
        epoll_fd = ::epoll_create1(EPOLL_CLOEXEC);
        watch(signal_fd, EPOLLIN, kSignalTag);
        watch(listen_fd, EPOLLIN, kListenTag);
    }
    ~Proxy() {
        if (spare_fd >= 0) ::close(spare_fd);
        if (probe_fd >= 0) ::close(probe_fd);
        if (listen_fd >= 0) ::close(listen_fd);
        ::close(epoll_fd);
    }
    Proxy(const Proxy&) = delete;
    Proxy& operator=(const Proxy&) = delete;

    // Runs until a stop signal; false when the loop itself failed.
    bool run() {
        uint64_t last_flush = monotonic_ms();
        bool dirty = false;
        epoll_event events[kEventsPerWait];
        uint64_t answer_due_until_us = 0, last_request_us = 0;
        for (;;) {
            // Asleep until something happens: the only timers are the file's flush while data
            // passes and the probe of a hub that could not be reached.
            int timeout = -1;
            const uint64_t now = monotonic_ms();
            if (dirty) timeout = remaining(last_flush + kFlushEveryMs, now);
            if (probe_due != 0 && probe_fd < 0) {
                const int probe_in = remaining(probe_due, now);
                timeout = timeout < 0 || probe_in < timeout ? probe_in : timeout;
            }
            int ready = 0;
            while ((ready = ::epoll_wait(epoll_fd, events, kEventsPerWait, 0)) == 0 &&
                   monotonic_us() < answer_due_until_us) {
            }
            answer_due_until_us = 0;
            if (ready == 0) ready = ::epoll_wait(epoll_fd, events, kEventsPerWait, timeout);
            if (ready < 0 && errno != EINTR) {
                log_line("epoll_wait: %s", std::strerror(errno));
                return false;
            }
            for (int i = 0; i < ready; ++i) {
                const uint64_t tag = events[i].data.u64;
                const auto revents = static_cast<short>(events[i].events);
                if (tag == kSignalTag) return true;
                if (tag == kListenTag) {
                    accept_all();
                } else if (tag == kProbeTag) {
                    probe_answered();
                } else {
                    Relay* relay = reinterpret_cast<Relay*>(tag & ~uint64_t{1});
                    if ((tag & 1) != 0) {
                        relay->on_hub(revents);
                        if ((revents & EPOLLIN) != 0 &&
                            monotonic_us() - last_request_us < kExchangeUs)
                            answer_due_until_us = monotonic_us() + kAnswerSpinUs;
                    } else {
                        relay->on_client(revents);
                        if ((revents & EPOLLIN) != 0) {
                            last_request_us = monotonic_us();
                            answer_due_until_us = last_request_us + kAnswerSpinUs;
                        }
                    }
                    touched.push_back(relay);
                    dirty = true;
                }
            }
            // Relays are updated and removed only after the whole batch, so no later event of
            // the batch names a relay that is gone.
            for (Relay* relay : touched)
                settle(*relay);
            touched.clear();
            if (probe_due != 0 && probe_fd < 0 && monotonic_ms() >= probe_due) start_probe();
            if (dirty && monotonic_ms() - last_flush >= kFlushEveryMs) {
                capture.flush();
                last_flush = monotonic_ms();
                dirty = false;
            }
            report_recording_failure();
        }
    }

    // Closes every connection as at a stop.
    void close_all() {
        for (auto& [key, watched] : relays)
            end(*watched.relay);
        relays.clear();
        capture.flush();
    }

    bool recording_failed() const { return failure_reported; }

  private:
    struct Watched {
        std::unique_ptr<Relay> relay;
        short client_mask = 0, hub_mask = 0;
    };

    static int remaining(uint64_t due, uint64_t now) {
        return due <= now ? 0 : static_cast<int>(due - now);
    }

    void watch(int fd, uint32_t events, uint64_t tag) {
        epoll_event event{};
        event.events = events;
        event.data.u64 = tag;
        ::epoll_ctl(epoll_fd, EPOLL_CTL_ADD, fd, &event);
    }

    void rewatch(int fd, short events, uint64_t tag) {
        epoll_event event{};
        event.events = static_cast<uint16_t>(events);
        event.data.u64 = tag;
        ::epoll_ctl(epoll_fd, EPOLL_CTL_MOD, fd, &event);
    }

    static uint64_t tag_of(const Relay& relay, bool hub_side) {
        return reinterpret_cast<uint64_t>(&relay) | (hub_side ? 1U : 0U);
    }

    // After its events: removed when it ended, else watched for what it waits for now.
    void settle(Relay& relay) {
        const auto found = relays.find(&relay);
        if (found == relays.end()) return; // already removed earlier in this batch
        Watched& watched = found->second;
        if (relay.ended()) {
            const bool unreachable = relay.hub_unreachable();
            end(relay);
            relays.erase(found);
            if (unreachable) hub_unreachable();
            return;
        }
        const short client_events = relay.client_events();
        const short hub_events = relay.hub_events();
        if (client_events != watched.client_mask)
            rewatch(relay.client_fd(), client_events, tag_of(relay, false));
        if (hub_events != watched.hub_mask)
            rewatch(relay.hub_fd(), hub_events, tag_of(relay, true));
        watched.client_mask = client_events;
        watched.hub_mask = hub_events;
    }

    void accept_all() {
        while (listen_fd >= 0) {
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
                    log_line("accept: %s", std::strerror(errno));
                return;
            }
            set_no_delay(client);
            const int upstream = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
            if (upstream < 0) {
                log_line("socket: %s", std::strerror(errno));
                ::close(client);
                continue;
            }
            set_no_delay(upstream);
            const int connected =
                ::connect(upstream, reinterpret_cast<const sockaddr*>(&hub), sizeof hub);
            const bool in_progress = connected != 0 && errno == EINPROGRESS;
            auto relay = std::make_unique<Relay>(client, upstream, ntohl(from.sin_addr.s_addr),
                                                 ntohs(from.sin_port), ntohl(hub.sin_addr.s_addr),
                                                 true, capture);
            if (connected != 0 && !in_progress) {
                log_line("%s: cannot connect to the hub %s: %s", relay->name().c_str(),
                         hub_name.c_str(), std::strerror(errno));
                relay->finish();
                hub_unreachable();
                return;
            }
            Relay& added = *relay;
            Watched& watched = relays[&added];
            watched.relay = std::move(relay);
            watched.client_mask = added.client_events();
            watched.hub_mask = added.hub_events();
            watch(added.client_fd(), static_cast<uint16_t>(watched.client_mask),
                  tag_of(added, false));
            watch(added.hub_fd(), static_cast<uint16_t>(watched.hub_mask), tag_of(added, true));
        }
    }

    // Out of descriptors: the waiting connection is accepted on the spare descriptor and closed
    // at once, so it does not wake the loop again and again.
    bool refuse_one() {
        if (spare_fd < 0) return false;
        ::close(spare_fd);
        const int waiting = ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
        if (waiting >= 0) ::close(waiting);
        log_line("out of descriptors: a connection was refused");
        spare_fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
        return waiting >= 0;
    }

    // The hub refused a connection or cannot be reached: the proxy stops listening, so that
    // applications are refused as the hub itself would refuse them, rather than accepted and
    // cut off, and it tries the hub again every second.
    void hub_unreachable() {
        if (listen_fd < 0) return;
        ::close(listen_fd);
        listen_fd = -1;
        log_line("the hub %s cannot be reached: applications are refused until "
                 "it answers",
                 hub_name.c_str());
        probe_due = monotonic_ms() + kProbeEveryMs;
    }

    void start_probe() {
        probe_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        if (probe_fd < 0) {
            probe_due = monotonic_ms() + kProbeEveryMs;
            return;
        }
        if (::connect(probe_fd, reinterpret_cast<const sockaddr*>(&hub), sizeof hub) != 0 &&
            errno != EINPROGRESS) {
            ::close(probe_fd);
            probe_fd = -1;
            probe_due = monotonic_ms() + kProbeEveryMs;
            return;
        }
        watch(probe_fd, EPOLLOUT, kProbeTag);
    }

    void probe_answered() {
        int error = 0;
        socklen_t size = sizeof error;
        if (::getsockopt(probe_fd, SOL_SOCKET, SO_ERROR, &error, &size) != 0) error = errno;
        if (error == EINPROGRESS || error == EALREADY) return;
        ::close(probe_fd);
        probe_fd = -1;
        if (error == 0) listen_fd = listen_on(address_of(options.listen_address), listen_name);
        if (listen_fd < 0) {
            probe_due = monotonic_ms() + kProbeEveryMs;
            return;
        }
        probe_due = 0;
        watch(listen_fd, EPOLLIN, kListenTag);
        log_line("the hub %s answers: listening on %s again", hub_name.c_str(),
                 listen_name.c_str());
    }

    void report_recording_failure() {
        if (failure_reported) return;
        const std::string failure = capture.failure();
        if (failure.empty()) return;
        failure_reported = true;
        log_line("%s: recording stopped, the file ends at its last complete "
                 "packet; connections are still forwarded",
                 failure.c_str());
    }

    void end(Relay& relay) {
        relay.finish();
        if (!relay.failure().empty()) log_line("%s", relay.failure().c_str());
        if (options.summary) std::printf("%s\n", relay.summary().c_str());
        std::fflush(stdout);
    }

    const ProxyOptions& options;
    CaptureQueue& capture;
    int listen_fd, signal_fd;
    int epoll_fd = -1;
    int spare_fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    int probe_fd = -1;
    uint64_t probe_due = 0; // when to try an unreachable hub again; 0 while it is reachable
    bool failure_reported = false;
    sockaddr_in hub;
    std::string listen_name, hub_name;
    std::unordered_map<const Relay*, Watched> relays;
    std::vector<Relay*> touched;
};

// A hub address the proxy listens on would have it connect to itself, each connection making
// another, until it runs out of descriptors.
bool hub_is_the_proxy(const ProxyOptions& options) {
    if (options.hub_address == options.listen_address) return true;
    return options.listen_address == "0.0.0.0" && is_own_address(options.hub_address);
}

} // namespace

int run_proxy(const ProxyOptions& options) {
    set_log_time(options.log_time);
    if (hub_is_the_proxy(options)) {
        std::fprintf(stderr,
                     "qelta-proxy: --hub %s: the proxy listens on that address itself; give the "
                     "hub's own address\n",
                     options.hub_address.c_str());
        return 2;
    }
    sigset_t stop_signals;
    sigemptyset(&stop_signals);
    sigaddset(&stop_signals, SIGINT);
    sigaddset(&stop_signals, SIGTERM);
    ::sigprocmask(SIG_BLOCK, &stop_signals, nullptr);
    std::signal(SIGPIPE, SIG_IGN);
    // A file-size limit makes a write fail as a full disk does, instead of ending the process.
    std::signal(SIGXFSZ, SIG_IGN);
    const int signals = ::signalfd(-1, &stop_signals, SFD_CLOEXEC);
    if (signals < 0) {
        std::fprintf(stderr, "qelta-proxy: signalfd: %s\n", std::strerror(errno));
        return 1;
    }
    raise_descriptor_limit();

    const std::string name = options.listen_address + ":" + std::to_string(kPort);
    // The file is created only once listening succeeded, so a proxy that cannot start leaves an
    // earlier recording of the same name as it was.
    const int listener = listen_on(address_of(options.listen_address), name);
    if (listener < 0) {
        ::close(signals);
        return 1;
    }
    int status = 0;
    try {
        RecordingFiles writer(options.output, options.limits);
        std::printf("listening on %s\n", name.c_str());
        std::fflush(stdout);
        CaptureQueue capture(writer);
        Proxy proxy(options, capture, listener, signals);
        if (!proxy.run()) status = 1;
        proxy.close_all();
        capture.finish();
        if (proxy.recording_failed() || !capture.failure().empty()) status = 1;
    } catch (const capture::CaptureError& error) {
        std::fprintf(stderr, "qelta-proxy: %s\n", error.what());
        ::close(listener);
        status = 1;
    }
    ::close(signals);
    return status;
}

} // namespace pelkqelta::proxy
