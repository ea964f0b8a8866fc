/*
 * Runs a poll loop on its own thread that accepts clients, records their bytes and answers their
 * requests from the script. Input goes from read_from through the connection's parser to answer,
 * which picks a reply with next_reply, sends it with perform and may finish with end_connection.
 * Test threads change the script and read the records under the same mutex, and sleep on changed
 * until enough has happened. The private helpers from answer on take no lock themselves and need
 * the caller to hold it. A pipe wakes the loop when a connection is ended or the hub stops.
 */
#include "support/scripted_hub.h"

#include "listen_socket.h"
#include "support/address_seed.h"

#include <arpa/inet.h>
#include <cerrno>
#include <dirent.h>
#include <fcntl.h>
#include <functional>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <stdexcept>
#include <sys/socket.h>
#include <unistd.h>

namespace pelkqelta::test {
namespace {

// Repeats until the whole buffer is out, since send may accept only part of it. An interrupted
// call is retried from the same place.
void send_all(int fd, const uint8_t* data, size_t size) {
    while (size > 0) {
        const ssize_t sent = ::send(fd, data, size, MSG_NOSIGNAL);
        if (sent < 0) {
            if (errno == EINTR) continue;
            return; // the client went away; tests see that through the library
        }
        data += sent;
        size -= static_cast<size_t>(sent);
    }
}

} // namespace

ScriptedHub::ScriptedHub() {
    if (::pipe2(wake_pipe, O_CLOEXEC) != 0) throw std::runtime_error("pipe2 failed");
    uint32_t seed = address_seed();
    // An address that cannot be listened on moves the seed one step, giving another candidate, for
    // up to 2000 tries.
    for (int attempt = 0; attempt < 2000 && listener < 0;
         ++attempt, seed = seed * 1103515245U + 12345U) {
        // 127.1.0.1 to 127.63.250.250: never 127.0.0.x, which the demo and the one null-host
        // test use, nor 127.64 and above, where tests run simulator processes at fixed addresses.
        const uint32_t a = 1 + seed % 63, b = (seed / 63) % 251, c = 1 + (seed / 15813) % 250;
        const std::string candidate =
            "127." + std::to_string(a) + "." + std::to_string(b) + "." + std::to_string(c);
        const std::optional<sockaddr_in> where = pelkqelta::protocol::ipv4_endpoint(candidate);
        if (!where) throw std::logic_error("not a dotted address: " + candidate);
        listener =
            pelkqelta::protocol::listen_on(*where, 64, pelkqelta::protocol::Blocking::blocking);
        if (listener >= 0) address = candidate;
    }
    if (listener < 0) throw std::runtime_error("no free loopback address for the scripted hub");
    // Started last, because serve reads the listener and the pipe without the lock and needs both
    // in place.
    server = std::thread([this] { serve(); });
}

ScriptedHub::~ScriptedHub() {
    {
        std::lock_guard guard(lock);
        // Set before the byte is written, so the loop finds it true once the pipe has woken it.
        stopping = true;
    }
    const char stop = 0;
    [[maybe_unused]] const ssize_t written = ::write(wake_pipe[1], &stop, 1);
    // The thread uses the descriptors and connections closed below, so it must be finished first;
    // after that no lock is needed.
    server.join();
    for (Connection& connection : connections) {
        if (connection.open) ::close(connection.fd);
    }
    ::close(listener);
    ::close(wake_pipe[0]);
    ::close(wake_pipe[1]);
}

void ScriptedHub::on_connect(Reply reply) {
    std::lock_guard guard(lock);
    // Not used up by sending: each connection accepted from now on gets this reply.
    connect_reply = std::move(reply);
}

void ScriptedHub::reply_to(uint8_t code, Reply reply) {
    std::lock_guard guard(lock);
    queued[code].push_back(std::move(reply));
}

void ScriptedHub::reply_always(uint8_t code, Reply reply) {
    std::lock_guard guard(lock);
    standing[code] = std::move(reply);
}

void ScriptedHub::send(const Bytes& bytes, size_t chunk_size) {
    std::lock_guard guard(lock);
    // Does nothing without an open newest connection, so wait for the connection before calling
    // this.
    if (connections.empty() || !connections.back().open) return;
    // Runs on the caller's thread with the lock held, which keeps these bytes from mixing with a
    // reply from the server thread.
    perform(connections.back().fd, Reply{bytes, chunk_size});
}

void ScriptedHub::close_connection() {
    std::lock_guard guard(lock);
    if (!connections.empty()) end_connection(connections.size() - 1, Then::close);
}

void ScriptedHub::reset_connection() {
    std::lock_guard guard(lock);
    if (!connections.empty()) end_connection(connections.size() - 1, Then::reset);
}

bool ScriptedHub::wait_for_connections(size_t count, std::chrono::milliseconds limit) {
    std::unique_lock guard(lock);
    // The condition is tested before sleeping, so a connection made earlier counts at once. Ended
    // connections stay in the list and count too.
    return changed.wait_for(guard, limit, [&] { return connections.size() >= count; });
}

bool ScriptedHub::wait_for_requests(size_t count, std::chrono::milliseconds limit) {
    std::unique_lock guard(lock);
    // Adds up the requests of all connections since the hub started, not those since this call.
    return changed.wait_for(guard, limit, [&] {
        size_t total = 0;
        for (const Connection& connection : connections)
            total += connection.requests.size();
        return total >= count;
    });
}

bool ScriptedHub::wait_for_all_closed(std::chrono::milliseconds limit) {
    std::unique_lock guard(lock);
    // With no connection yet this is true immediately; wait for the expected connections first.
    return changed.wait_for(guard, limit, [&] {
        for (const Connection& connection : connections) {
            if (connection.open) return false;
        }
        return true;
    });
}

size_t ScriptedHub::connection_count() const {
    std::lock_guard guard(lock);
    return connections.size();
}

Bytes ScriptedHub::received(size_t connection) const {
    std::lock_guard guard(lock);
    // Returns a copy, as the server thread may go on appending; an index past the end gives an
    // empty result.
    return connection < connections.size() ? connections[connection].received : Bytes{};
}

std::vector<Request> ScriptedHub::requests(size_t connection) const {
    std::lock_guard guard(lock);
    return connection < connections.size() ? connections[connection].requests
                                           : std::vector<Request>{};
}

std::vector<Request> ScriptedHub::all_requests() const {
    std::lock_guard guard(lock);
    std::vector<Request> all;
    for (const Connection& connection : connections) {
        // Ordered by connection in the order of acceptance, so requests of different connections
        // are not in order of arrival.
        all.insert(all.end(), connection.requests.begin(), connection.requests.end());
    }
    return all;
}

void ScriptedHub::serve() {
    for (;;) {
        // Rebuilt on each pass, with the pipe and the listener fixed at positions 0 and 1.
        std::vector<pollfd> watched = {{wake_pipe[0], POLLIN, 0}, {listener, POLLIN, 0}};
        std::vector<size_t> owners;
        {
            std::lock_guard guard(lock);
            if (stopping) return;
            for (size_t i = 0; i < connections.size(); ++i) {
                if (!connections[i].open) continue;
                watched.push_back({connections[i].fd, POLLIN, 0});
                // Maps a poll entry back to its connection: if connection 0 has ended and 1 is
                // open, watched[2] belongs to owners[0], which is 1. Indexes are kept because
                // push_back may move the connections.
                owners.push_back(i);
            }
        }
        if (::poll(watched.data(), watched.size(), 100) < 0 && errno != EINTR) return;
        if (watched[0].revents != 0) {
            // A wake-up: the stop request, or a connection ended from the test's thread, whose
            // descriptor this poll still held open.
            char signal = 0;
            [[maybe_unused]] const ssize_t got = ::read(wake_pipe[0], &signal, 1);
            // Polls again with a fresh list, since a descriptor in this one may have been closed
            // meanwhile. Further bytes in the pipe just make the next poll return at once.
            continue;
        }
        if (watched[1].revents != 0) accept_connection();
        for (size_t i = 2; i < watched.size(); ++i) {
            if (watched[i].revents != 0) read_from(owners[i - 2]);
        }
    }
}

void ScriptedHub::accept_connection() {
    const int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) return;
    // Without this, Nagle's algorithm could hold back a small chunk and join it with the next,
    // undoing the script's split.
    const int on = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    std::lock_guard guard(lock);
    Connection accepted;
    accepted.fd = fd;
    connections.push_back(std::move(accepted));
    // Sent while the lock is held, so wait_for_connections returns only after this reply has gone
    // out.
    if (connect_reply) {
        perform(fd, *connect_reply);
        if (connect_reply->then != Then::stay_open) {
            end_connection(connections.size() - 1, connect_reply->then);
        }
    }
    changed.notify_all();
}

void ScriptedHub::read_from(size_t index) {
    uint8_t buffer[65536];
    const int fd = [&] {
        std::lock_guard guard(lock);
        return connections[index].fd;
    }();
    // Received outside the lock, so a test thread can use the hub meanwhile.
    const ssize_t count = ::recv(fd, buffer, sizeof buffer, 0);
    std::lock_guard guard(lock);
    Connection& connection = connections[index];
    // The test thread may have ended the connection during the receive; the bytes are then
    // dropped.
    if (!connection.open) return;
    // An orderly end and a receive error are treated alike: the hub closes its side.
    if (count <= 0) {
        end_connection(index, Then::close);
        changed.notify_all();
        return;
    }
    connection.received.insert(connection.received.end(), buffer, buffer + count);
    // Each complete request frame is recorded and answered; bytes that start none are skipped.
    struct Sink final : pelkqelta::protocol::RequestSink {
        ScriptedHub& hub;
        size_t index;
        Sink(ScriptedHub& scripted, size_t which) : hub(scripted), index(which) {}
        bool request(const pelkqelta::protocol::RequestFrame& frame) override {
            Request parsed{frame.sequence(), frame.code(),
                           Bytes(frame.bytes, frame.bytes + frame.length), frame.check_value_ok};
            // Recorded before answering, so the request is kept even if its reply ends the
            // connection.
            hub.connections[index].requests.push_back(parsed);
            hub.answer(index, parsed);
            // False once the reply has closed or reset the connection.
            return hub.connections[index].open;
        }
        void bad_input(const pelkqelta::protocol::BadInput&) override {}
    } sink(*this, index);
    connection.parser.feed(buffer, static_cast<size_t>(count), sink);
    changed.notify_all();
}

void ScriptedHub::answer(size_t index, const Request& request) {
    const std::optional<Reply> reply = next_reply(request.code);
    if (!reply) return;
    perform(connections[index].fd, *reply);
    if (reply->then != Then::stay_open) end_connection(index, reply->then);
}

std::optional<Reply> ScriptedHub::next_reply(uint8_t code) {
    auto queue = queued.find(code);
    // Queued replies go first. With two queued and a standing one set, the third request for the
    // code gets the standing reply. An emptied queue remains in the map, hence the second test.
    if (queue != queued.end() && !queue->second.empty()) {
        Reply reply = std::move(queue->second.front());
        queue->second.pop_front();
        return reply;
    }
    auto always = standing.find(code);
    if (always != standing.end()) return always->second;
    return std::nullopt;
}

void ScriptedHub::perform(int fd, const Reply& reply) {
    // Ten bytes with a chunk size of 4 go out as 4, 4 and 2. An empty reply makes chunk 0, but
    // then the loop does not run.
    const size_t chunk = reply.chunk_size == 0 ? reply.bytes.size() : reply.chunk_size;
    for (size_t at = 0; at < reply.bytes.size(); at += chunk) {
        // The caller's lock stays held during the pause, so other connections and the test's
        // queries wait as well.
        if (reply.pause.count() > 0) std::this_thread::sleep_for(reply.pause);
        send_all(fd, reply.bytes.data() + at, std::min(chunk, reply.bytes.size() - at));
    }
}

void ScriptedHub::end_connection(size_t index, Then how) {
    Connection& connection = connections[index];
    // Makes a second end harmless: the descriptor is closed once.
    if (!connection.open) return;
    if (how == Then::reset) {
        // Lingering for 0 seconds turns the close into a reset.
        const linger abort_on_close{1, 0};
        ::setsockopt(connection.fd, SOL_SOCKET, SO_LINGER, &abort_on_close, sizeof abort_on_close);
    }
    ::close(connection.fd);
    // The entry stays in the list, so indexes remain valid and its records can still be read.
    connection.open = false;
    // The server thread may be polling this descriptor, which keeps the connection alive until
    // the poll returns: wake it so the close takes effect now.
    const char wake = 1;
    [[maybe_unused]] const ssize_t written = ::write(wake_pipe[1], &wake, 1);
}

// The listing's own descriptor is open during the count and is included, so compare counts with
// each other rather than with a fixed number. The result is 0 if the directory cannot be opened.
size_t open_descriptor_count() {
    size_t count = 0;
    if (DIR* listing = ::opendir("/proc/self/fd")) {
        while (const dirent* entry = ::readdir(listing)) {
            // Skips the "." and ".." entries.
            if (entry->d_name[0] != '.') ++count;
        }
        ::closedir(listing);
    }
    return count;
}

} // namespace pelkqelta::test
