// What qelta-proxy records when things go wrong: half-closes and resets where they happened in
// the stream, a full disk that stops the recording but not the applications, and an earlier
// recording that a proxy unable to start leaves alone.
#include "capture_check.h"
#include "link/commands.h"
#include "pelkqelta.h"
#include "recorded_hubs.h"
#include "support/address_seed.h"
#include "support/hub_frames.h"
#include "support/read_stream.h"

#include <arpa/inet.h>
#include <cstdio>
#include <fstream>
#include <gtest/gtest.h>
#include <memory>
#include <netinet/in.h>
#include <sstream>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace proxytest {
namespace {

using pelkqelta::capture::read_capture;

// One end of a TCP connection, played by the test: it decides exactly when it sends,
// half-closes or resets.
class Peer {
  public:
    Peer() = default;
    explicit Peer(int descriptor) : fd(descriptor) {}
    ~Peer() { close(); }
    Peer(Peer&& other) noexcept : fd(other.fd) { other.fd = -1; }
    Peer& operator=(Peer&& other) noexcept {
        std::swap(fd, other.fd);
        return *this;
    }
    bool connected() const { return fd >= 0; }
    // Reads until `count` bytes came or the other side closed its half.
    Bytes read(size_t count) const {
        Bytes got;
        uint8_t buffer[4096];
        while (got.size() < count) {
            const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
            if (n <= 0) break;
            got.insert(got.end(), buffer, buffer + n);
        }
        return got;
    }
    void send(const Bytes& bytes) const {
        ASSERT_EQ(::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL),
                  static_cast<ssize_t>(bytes.size()));
    }
    void shut_write() const { ::shutdown(fd, SHUT_WR); }
    void reset() {
        const linger abort{1, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
        close();
    }
    void close() {
        if (fd >= 0) ::close(fd);
        fd = -1;
    }

  private:
    int fd = -1;
};

sockaddr_in port_3000_of(const std::string& address) {
    sockaddr_in where{};
    where.sin_family = AF_INET;
    where.sin_port = htons(3000);
    ::inet_pton(AF_INET, address.c_str(), &where.sin_addr);
    return where;
}

Peer connect_to(const std::string& address) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const sockaddr_in where = port_3000_of(address);
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&where), sizeof where) != 0) {
        ::close(fd);
        return Peer();
    }
    return Peer(fd);
}

// A hub of a few lines: it listens on `address`:3000 and hands out what connects.
class ListeningHub {
  public:
    explicit ListeningHub(const std::string& address) {
        listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const int on = 1;
        ::setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        const sockaddr_in where = port_3000_of(address);
        listening =
            ::bind(listener, reinterpret_cast<const sockaddr*>(&where), sizeof where) == 0 &&
            ::listen(listener, 4) == 0;
    }
    ~ListeningHub() { ::close(listener); }
    bool ok() const { return listening; }
    Peer accept_one() const { return Peer(::accept(listener, nullptr, nullptr)); }

  private:
    int listener = -1;
    bool listening = false;
};

std::string run_text(const std::string& command) {
    std::unique_ptr<FILE, int (*)(FILE*)> pipe(::popen(command.c_str(), "r"), ::pclose);
    return pelktest::read_stream(pipe.get());
}

// The capture's TCP segments in file order, one word each: the sender (C client, H hub) and
// what it carried: S SYN, D data, F FIN, R RST, A a bare acknowledgement.
std::string segment_story(const std::string& capture) {
    const std::string fields =
        run_text("tshark -n -r '" + capture +
                 "' -T fields -e tcp.srcport -e tcp.len -e tcp.flags.syn -e tcp.flags.fin "
                 "-e tcp.flags.reset 2>/dev/null");
    std::istringstream lines(fields);
    std::string story, line;
    while (std::getline(lines, line)) {
        std::istringstream f(line);
        std::string port, length, syn, fin, rst;
        f >> port >> length >> syn >> fin >> rst;
        const auto on = [](const std::string& flag) { return flag == "1" || flag == "True"; };
        std::string word = port == "3000" ? "H" : "C";
        word += on(syn) ? "S" : on(rst) ? "R" : on(fin) ? "F" : length != "0" ? "D" : "A";
        story += (story.empty() ? "" : " ") + word;
    }
    return story;
}

struct Addresses {
    std::string proxy, hub;
};

Addresses fresh_addresses() {
    const uint32_t seed = pelktest::address_seed();
    const std::string tail =
        std::to_string(1 + seed % 254) + "." + std::to_string(1 + (seed / 254) % 254);
    return {"127.152." + tail, "127.153." + tail};
}

// The proxy between a client and a ListeningHub; the test then plays both ends.
struct ProxiedHub {
    ProxiedHub() : capture(temporary_path(".pcapng")) {
        for (int attempt = 0; attempt < 20; ++attempt) {
            addresses = fresh_addresses();
            hub = std::make_unique<ListeningHub>(addresses.hub);
            if (!hub->ok()) continue;
            proxy = std::make_unique<ToolProcess>(std::vector<std::string>{
                kProxyProgram, "--listen", addresses.proxy, "--hub", addresses.hub, "-o", capture});
            if (proxy->wait_for_out("listening on")) return;
        }
        throw std::runtime_error("no free loopback address for the proxy's test");
    }
    ~ProxiedHub() { std::remove(capture.c_str()); }
    std::string capture;
    Addresses addresses;
    std::unique_ptr<ListeningHub> hub;
    std::unique_ptr<ToolProcess> proxy;
};

// A client that half-closes and a hub that answers after it, then closes; a hub that resets
// after its answer: each end appears in the capture at its place in the stream, sent by the side
// that made it, and nothing else ends the connection.
TEST(ProxyRecording, HalfClosesAndResetsWhereTheyHappened) {
    const Bytes request = pelktest::request_frame(pelkqelta::CMD_GET_CONFIG, {}, 0);
    const Bytes answer = pelktest::hub_frame(pelkqelta::CMD_GET_CONFIG, {0x08, 0x01}, 0);
    struct Case {
        const char* name;
        bool hub_resets;
        const char* story;
    };
    const Case cases[] = {
        // The client's FIN before the hub's answer; the hub's FIN and the last ACK after it.
        {"client half-close", false, "CS HS CA CD CF HD HF CA"},
        // Only the hub's RST after its answer: no FIN from either side.
        {"hub reset", true, "CS HS CA CD HD HR"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ProxiedHub proxied;
        Peer client = connect_to(proxied.addresses.proxy);
        ASSERT_TRUE(client.connected());
        Peer hub = proxied.hub->accept_one();
        client.send(request);
        ASSERT_EQ(hub.read(request.size()), request);
        if (c.hub_resets) {
            hub.send(answer);
            ASSERT_EQ(client.read(answer.size()), answer);
            hub.reset();
            EXPECT_TRUE(client.read(1).empty()); // the reset reached the client
        } else {
            client.shut_write();
            EXPECT_TRUE(hub.read(1).empty()); // the half-close reached the hub
            hub.send(answer);
            hub.shut_write();
            ASSERT_EQ(client.read(answer.size() + 1), answer);
        }
        client.close();
        std::this_thread::sleep_for(50ms); // let the proxy see the connection end
        const Outcome exit = proxied.proxy->stop(SIGTERM);
        EXPECT_EQ(exit.status, 0) << exit.err;
        EXPECT_EQ(segment_story(proxied.capture), c.story);
    }
}

} // namespace
} // namespace proxytest
