#include "server.h"

#include "connection.h"
#include "hub_log.h"
#include "hub_state.h"
#include "recording.h"
#include "replay_responder.h"
#include "replay_streamer.h"
#include "simulated_responder.h"
#include "simulated_streamer.h"

#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <list>
#include <memory>
#include <netinet/in.h>
#include <optional>
#include <poll.h>
#include <random>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace pelkqelta::hub {
namespace {

struct Worker {
    explicit Worker(int descriptor) : socket(descriptor) {}
    ConnectionSocket socket;
    std::atomic<bool> done{false};
    std::thread thread;
};

std::string describe(const sockaddr_in& address) {
    char text[INET_ADDRSTRLEN] = "?";
    ::inet_ntop(AF_INET, &address.sin_addr, text, sizeof text);
    return std::string(text) + ":" + std::to_string(ntohs(address.sin_port));
}

// Writes `line` to a new file beside `path` and renames it over `path`, so that a reader sees
// either no file or the whole line. The new file's name has a random part and is created
// exclusively and without following a symbolic link, so nobody can plant a link there that
// makes the hub write elsewhere; a name that is taken is given up for another.
bool write_ready_file(const std::string& path, const std::string& line) {
    std::random_device random;
    for (int attempt = 0; attempt < 100; ++attempt) {
        char suffix[32];
        std::snprintf(suffix, sizeof suffix, ".%08x.tmp", static_cast<unsigned>(random()));
        const std::string temporary = path + suffix;
        const int descriptor =
            ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
        if (descriptor < 0 && errno == EEXIST) continue;
        if (descriptor < 0) return false;
        const std::string text = line + "\n";
        bool done =
            ::write(descriptor, text.data(), text.size()) == static_cast<ssize_t>(text.size());
        done = ::close(descriptor) == 0 && done;
        done = done && std::rename(temporary.c_str(), path.c_str()) == 0;
        if (done) return true;
        const int error = errno;
        ::unlink(temporary.c_str());
        errno = error;
        return false;
    }
    errno = EEXIST;
    return false;
}

// Joins the threads of connections that have ended, and closes their sockets.
void reap(std::list<std::unique_ptr<Worker>>& workers) {
    for (auto it = workers.begin(); it != workers.end();) {
        if ((*it)->done.load()) {
            (*it)->thread.join();
            it = workers.erase(it);
        } else {
            ++it;
        }
    }
}

// Accept failures that more time can cure: the process or the system is out of descriptors or
// memory. The listener stays readable meanwhile, so accepting again at once would only spin.
bool is_resource_shortage(int error) {
    return error == EMFILE || error == ENFILE || error == ENOBUFS || error == ENOMEM;
}
constexpr int kAcceptPauseMs = 100;

// One episode of accept failures from a resource shortage: logged when it starts and when it
// ends, not at every retry.
class AcceptShortage {
  public:
    void failed(int error) {
        if (failures++ == 0) {
            log_line("accept failed: %s; accepting again every %d ms until that passes",
                     std::strerror(error), kAcceptPauseMs);
        }
    }
    void accepted() {
        if (failures == 0) return;
        log_line("accepting again after %llu failed attempts",
                 static_cast<unsigned long long>(failures));
        failures = 0;
    }
    bool active() const { return failures != 0; }

  private:
    unsigned long long failures = 0;
};

// Connections refused because --max-connections are open: the first of a run is logged, and
// the count when one is served again, so a crowd of them cannot flood the log.
class RefusedConnections {
  public:
    void refused(const std::string& peer, size_t limit) {
        if (count++ == 0) {
            log_line("%s: refused: %zu connections open (--max-connections)", peer.c_str(), limit);
        }
    }
    void served() {
        if (count > 1) {
            log_line("refused %llu connections while %s", static_cast<unsigned long long>(count),
                     "at --max-connections");
        }
        count = 0;
    }

  private:
    unsigned long long count = 0;
};

// What answers a connection and what it streams: the simulated hub, or the recording.
struct ConnectionParts {
    std::unique_ptr<Responder> responder;
    std::unique_ptr<Streamer> streamer;
};
ConnectionParts make_parts(const HubOptions& options, HubState& state,
                           const std::optional<Recording>& recording,
                           std::optional<ReplaySettings>& settings) {
    if (recording) {
        return {std::make_unique<ReplayResponder>(*recording, *settings),
                std::make_unique<ReplayStreamer>(*recording, *settings, options.replay_speed,
                                                 options.replay_loop)};
    }
    return {std::make_unique<SimulatedResponder>(options, state),
            std::make_unique<SimulatedStreamer>(options, state)};
}

} // namespace

int run_server(const HubOptions& options) {
    set_log_time(logging::log_time_named(options.log_time));
    const std::optional<sockaddr_in> where = protocol::ipv4_endpoint(options.address);
    if (!where) {
        std::fprintf(stderr, "qelta-hub: not a dotted IPv4 address: %s\n", options.address.c_str());
        return 2;
    }
    const std::string name = options.address + ":" + std::to_string(kHubPort);

    // A recording is read whole before anything is served.
    std::optional<Recording> recording;
    std::optional<ReplaySettings> settings;
    if (!options.replay.empty()) {
        try {
            recording =
                load_recording(options.replay, {options.replay_strict, options.replay_connection});
        } catch (const std::exception& error) {
            std::fprintf(stderr, "qelta-hub: cannot replay %s\n", error.what());
            return 1;
        }
        settings.emplace(recording->recorded_slots);
    }

    // The stop signals are taken from a descriptor by the accept loop; every thread started
    // later inherits the blocked mask. A client that vanishes must not kill the process.
    sigset_t stop_signals;
    sigemptyset(&stop_signals);
    sigaddset(&stop_signals, SIGINT);
    sigaddset(&stop_signals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
    std::signal(SIGPIPE, SIG_IGN);
    const int signals = ::signalfd(-1, &stop_signals, SFD_CLOEXEC);

    // Logged once the stop signals are blocked, since the first line starts the log's writer
    // thread; written out before the hub listens, so that they precede every other line and
    // are not lost when the hub cannot start.
    if (recording) {
        for (const std::string& warning : recording->warnings)
            log_line("replay: %s", warning.c_str());
        for (const std::string& note : recording->notes)
            log_line("replay: %s", note.c_str());
        flush_log(std::chrono::seconds(1));
    }

    if (signals < 0) {
        std::fprintf(stderr, "qelta-hub: cannot set up: %s\n", std::strerror(errno));
        return 1;
    }
    const int listener = protocol::listen_on(*where, 128, protocol::Blocking::nonblocking);
    if (listener < 0) {
        std::fprintf(stderr, "qelta-hub: cannot listen on %s: %s\n", name.c_str(),
                     std::strerror(errno));
        return 1;
    }

    // The ready file first: whoever reads the line on standard output may look for the file.
    const std::string ready = "listening on " + name;
    if (!options.ready_file.empty() && !write_ready_file(options.ready_file, ready)) {
        std::fprintf(stderr, "qelta-hub: cannot write %s: %s\n", options.ready_file.c_str(),
                     std::strerror(errno));
        ::close(listener);
        return 1;
    }
    std::printf("%s\n", ready.c_str());
    std::fflush(stdout);

    HubState state(options);
    std::atomic<bool> stopping{false};
    std::list<std::unique_ptr<Worker>> workers;
    int status = 0;
    AcceptShortage shortage;
    RefusedConnections refusals;
    for (;;) {
        // During a shortage the listener is left out (a negative descriptor is ignored), so the
        // loop sleeps until the next attempt instead of waking for the same pending connection.
        pollfd waits[2] = {{shortage.active() ? -1 : listener, POLLIN, 0}, {signals, POLLIN, 0}};
        const int ready_count = ::poll(waits, 2, shortage.active() ? kAcceptPauseMs : 1000);
        reap(workers);
        if (ready_count < 0) {
            if (errno == EINTR) continue;
            log_line("poll failed: %s", std::strerror(errno));
            status = 1;
            break;
        }
        if ((waits[1].revents & POLLIN) != 0) {
            signalfd_siginfo info{};
            if (::read(signals, &info, sizeof info) > 0 && !options.quiet) {
                log_line("stopping on signal %u", info.ssi_signo);
            }
            break;
        }
        if ((waits[0].revents & POLLIN) == 0 && !shortage.active()) continue;
        sockaddr_in peer{};
        socklen_t peer_size = sizeof peer;
        const int fd =
            ::accept4(listener, reinterpret_cast<sockaddr*>(&peer), &peer_size, SOCK_CLOEXEC);
        if (fd < 0) {
            if (is_resource_shortage(errno)) {
                shortage.failed(errno);
            } else if (errno == EAGAIN) {
                shortage.accepted(); // a descriptor could be had: nothing was waiting
            } else if (errno != EINTR && errno != ECONNABORTED) {
                log_line("accept failed: %s", std::strerror(errno));
            }
            continue;
        }
        shortage.accepted();
        const std::string peer_name = describe(peer);
        // Past the limit a connection is closed at once, before it costs a thread, so that the
        // clients already served keep working and a newcomer knows at once.
        if (workers.size() >= options.max_connections) {
            ::close(fd);
            refusals.refused(peer_name, workers.size());
            continue;
        }
        refusals.served();
        state.count_connection();
        if (!options.quiet) log_line("%s: connected", peer_name.c_str());
        auto worker = std::make_unique<Worker>(fd);
        Worker& running = *worker;
        try {
            running.thread = std::thread(
                [&running, &options, &state, &stopping, &recording, &settings, peer_name] {
                    ConnectionParts parts = make_parts(options, state, recording, settings);
                    Connection connection(running.socket, peer_name, options, state, stopping,
                                          std::move(parts.responder), std::move(parts.streamer));
                    connection.run();
                    running.done.store(true);
                });
            workers.push_back(std::move(worker));
        } catch (const std::exception& error) {
            log_line("%s: cannot serve: %s", peer_name.c_str(), error.what());
        }
    }

    stopping.store(true);
    for (auto& worker : workers)
        worker->socket.interrupt();
    for (auto& worker : workers)
        worker->thread.join();
    workers.clear();
    ::close(listener);
    ::close(signals);
    flush_log(std::chrono::seconds(2));
    return status;
}

} // namespace pelkqelta::hub
