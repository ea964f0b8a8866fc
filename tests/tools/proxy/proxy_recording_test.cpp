// What qelta-proxy records when things go wrong: half-closes and resets where they happened in
// the stream, a full disk that stops the recording but not the applications, and an earlier
// recording that a proxy unable to start leaves alone.
#include "capture_check.h"
#include "link/commands.h"
#include "pelkqelta.h"
#include "recorded_hubs.h"
#include "recording_files.h"
#include "support/address_seed.h"
#include "support/hub_frames.h"
#include "support/hub_process.h"
#include "support/read_stream.h"

#include <arpa/inet.h>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <gtest/gtest.h>
#include <memory>
#include <netinet/in.h>
#include <sstream>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace pelkqelta::test::proxy {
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
    // Sends `bytes` until the connection takes no more without waiting; the count sent.
    size_t send_until_full(const Bytes& bytes) const {
        size_t sent = 0;
        for (;;) {
            const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
            if (n <= 0) return sent;
            sent += static_cast<size_t>(n);
        }
    }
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

std::string file_text(const std::string& path) {
    std::unique_ptr<FILE, int (*)(FILE*)> file(std::fopen(path.c_str(), "rb"), std::fclose);
    return pelkqelta::test::read_stream(file.get());
}

std::string run_text(const std::string& command) {
    std::unique_ptr<FILE, int (*)(FILE*)> pipe(::popen(command.c_str(), "r"), ::pclose);
    return pelkqelta::test::read_stream(pipe.get());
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
    const uint32_t seed = pelkqelta::test::address_seed();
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
    const Bytes request = pelkqelta::test::request_frame(pelkqelta::CMD_GET_CONFIG, {}, 0);
    const Bytes answer = pelkqelta::test::hub_frame(pelkqelta::CMD_GET_CONFIG, {0x08, 0x01}, 0);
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

// A hub that resets while its bytes wait for an application that never reads: the proxy ends
// that connection at once and passes the reset on, instead of waiting for room that never comes
// (and being told of the reset again and again meanwhile).
TEST(ProxyRecording, ResetWhileTheApplicationDoesNotReadEndsTheConnection) {
    ProxiedHub proxied;
    Peer client = connect_to(proxied.addresses.proxy);
    ASSERT_TRUE(client.connected());
    Peer hub = proxied.hub->accept_one();
    const Bytes samples =
        pelkqelta::test::hub_frame(pelkqelta::NOTE_SAMPLES, Bytes(60000, 0x5A), 0);
    size_t sent = 0;
    // Until every buffer on the way is full: the hub's, the proxy's and the application's.
    for (int i = 0; i < 50; ++i) {
        sent += hub.send_until_full(samples);
        std::this_thread::sleep_for(10ms);
    }
    EXPECT_GT(sent, 262144U);
    hub.reset();
    EXPECT_TRUE(proxied.proxy->wait_for_err("the hub went away: Connection reset by peer", 5s))
        << proxied.proxy->err();
    // The application gets what had reached its side, then the reset.
    EXPECT_LT(client.read(64U << 20).size(), sent);
    EXPECT_EQ(proxied.proxy->stop(SIGTERM).status, 0);
}

// True when the file is a sequence of whole pcapng blocks, the last one ending at its end.
bool ends_at_a_block(const std::string& path) {
    const std::string text = file_text(path);
    const Bytes file(text.begin(), text.end());
    size_t at = 0;
    while (at + 12 <= file.size()) {
        const size_t length = file[at + 4] | file[at + 5] << 8 | file[at + 6] << 16 |
                              static_cast<size_t>(file[at + 7]) << 24;
        if (length < 12 || length % 4 != 0 || at + length > file.size()) return false;
        at += length;
    }
    return at == file.size() && at > 0;
}

size_t count_of(const std::string& text, const std::string& part) {
    size_t count = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
        ++count;
    return count;
}

void on_samples(void* user_data, const uint8_t*, uint32_t count) {
    *static_cast<size_t*>(user_data) += count;
}

// Receives samples until `count` more came; false when the stream stopped first.
bool receive_samples(TavroClient* client, const size_t& received, size_t count) {
    const size_t until = received + count;
    for (int i = 0; i < 500 && received < until; ++i)
        if (!qelta_poll(client, 20)) return false;
    return received >= until;
}

// A file-size limit makes the file's writes fail as on a full disk (SIGXFSZ ignored, as it is
// inherited through exec): the application goes on streaming through the proxy, the proxy says
// once that the recording stopped, and the file ends at its last complete block.
TEST(ProxyRecording, FullDiskStopsTheRecordingNotTheApplication) {
    constexpr size_t kFileLimit = 128 * 1024;
    const std::string capture = temporary_path(".pcapng");
    std::unique_ptr<pelkqelta::test::HubProcess> hub;
    std::unique_ptr<ToolProcess> proxy;
    Addresses addresses;
    for (int attempt = 0; attempt < 20 && !proxy; ++attempt) {
        addresses = fresh_addresses();
        try {
            hub = std::make_unique<pelkqelta::test::HubProcess>(
                addresses.hub, std::vector<std::string>{"-s", "0:0", "-r", "20000", "-p", "50"});
        } catch (const std::runtime_error&) {
            continue; // the address is taken
        }
        proxy = std::make_unique<ToolProcess>(std::vector<std::string>{
            "/bin/sh", "-c", "trap '' XFSZ; exec \"$@\"", "sh", "/usr/bin/prlimit",
            "--fsize=" + std::to_string(kFileLimit), "--", kProxyProgram, "--listen",
            addresses.proxy, "--hub", addresses.hub, "-o", capture});
        if (!proxy->wait_for_out("listening on")) proxy.reset();
    }
    ASSERT_TRUE(proxy) << "no free loopback address";

    TavroClient* client = qelta_open(addresses.proxy.c_str());
    ASSERT_NE(client, nullptr) << qelta_getlasterror();
    size_t received = 0;
    ASSERT_TRUE(qelta_set_sample_callback(client, 0, 0, on_samples, &received));
    ASSERT_TRUE(qelta_start_stop_stream(client, 1)) << qelta_getlasterror();
    EXPECT_TRUE(proxy->wait_for_err("recording stopped")) << proxy->err();
    // Well past the point where the file was full, the samples still come.
    EXPECT_TRUE(receive_samples(client, received, 20000)) << qelta_getlasterror();
    EXPECT_TRUE(proxy->running());
    qelta_close(client);

    const Outcome exit = proxy->stop(SIGTERM);
    EXPECT_EQ(exit.status, 1);
    EXPECT_EQ(count_of(exit.err, "recording stopped"), 1U) << exit.err;
    EXPECT_NE(exit.err.find(capture + ": write failed: File too large"), std::string::npos)
        << exit.err;
    EXPECT_LE(file_text(capture).size(), kFileLimit);
    EXPECT_TRUE(ends_at_a_block(capture));
    std::remove(capture.c_str());
}

// A hub streaming at `rate` samples per second, on `hub_address`, and the proxy in front of it
// on `proxy_address` recording to `capture` with `options`.
struct StreamingThroughProxy {
    StreamingThroughProxy(const std::string& proxy_address, const std::string& hub_address,
                          const std::string& capture, const std::vector<std::string>& options,
                          const char* rate)
        : hub(hub_address, {"-s", "0:0", "-r", rate, "-p", "1000"}) {
        std::vector<std::string> argv = {kProxyProgram, "--listen", proxy_address, "--hub",
                                         hub_address,   "-o",       capture};
        argv.insert(argv.end(), options.begin(), options.end());
        proxy = std::make_unique<ToolProcess>(argv);
        if (!proxy->wait_for_out("listening on")) ADD_FAILURE() << proxy->err();
        client = qelta_open(proxy_address.c_str());
        if (client == nullptr) ADD_FAILURE() << qelta_getlasterror();
    }
    ~StreamingThroughProxy() { qelta_close(client); }
    bool start() {
        return client != nullptr &&
               qelta_set_sample_callback(client, 0, 0, on_samples, &received) &&
               qelta_start_stop_stream(client, 1);
    }
    pelkqelta::test::HubProcess hub;
    std::unique_ptr<ToolProcess> proxy;
    TavroClient* client = nullptr;
    size_t received = 0;
};

// --rotate SECONDS: numbered files instead of FILE, each a complete capture that reads on its
// own and holds the connection that spans them all.
TEST(ProxyRecording, RotationByTimeWritesNumberedFilesThatEachReadAlone) {
    const std::string capture = temporary_path(".pcapng");
    StreamingThroughProxy run("127.174.20.1", "127.174.20.2", capture, {"--rotate", "1"}, "20000");
    ASSERT_TRUE(run.start()) << qelta_getlasterror();
    const auto began = std::chrono::steady_clock::now();
    while (std::chrono::steady_clock::now() - began < std::chrono::milliseconds(2600))
        ASSERT_TRUE(qelta_poll(run.client, 20)) << qelta_getlasterror();
    qelta_close(run.client);
    run.client = nullptr;
    EXPECT_EQ(run.proxy->stop(SIGTERM).status, 0);

    EXPECT_FALSE(std::ifstream(capture).good()) << "FILE itself is not written";
    unsigned files = 0;
    for (unsigned number = 1; number <= 10; ++number) {
        const std::string file = pelkqelta::proxy::numbered_path(capture, number);
        if (!std::ifstream(file).good()) break;
        ++files;
        SCOPED_TRACE(file);
        EXPECT_TRUE(ends_at_a_block(file));
        std::vector<pelkqelta::capture::Connection> connections;
        EXPECT_NO_THROW(connections = read_capture(file));
        ASSERT_EQ(connections.size(), 1U);
        EXPECT_FALSE(connections[0].segments.empty());
        std::remove(file.c_str());
    }
    EXPECT_GE(files, 3U);
    EXPECT_LE(files, 4U);
}

// --max-size without --rotate: the recording stops, with one message, before FILE would pass
// the size; the application goes on streaming and the proxy ends with status 0.
TEST(ProxyRecording, MaxSizeStopsTheRecordingBeforeTheLimitNotTheApplication) {
    const std::string capture = temporary_path(".pcapng");
    StreamingThroughProxy run("127.174.21.1", "127.174.21.2", capture, {"--max-size", "2M"},
                              "200000");
    ASSERT_TRUE(run.start()) << qelta_getlasterror();
    EXPECT_TRUE(run.proxy->wait_for_err("reached --max-size 2097152 bytes")) << run.proxy->err();
    EXPECT_TRUE(receive_samples(run.client, run.received, 200000)) << qelta_getlasterror();
    qelta_close(run.client);
    run.client = nullptr;
    const Outcome exit = run.proxy->stop(SIGTERM);
    EXPECT_EQ(exit.status, 0);
    EXPECT_EQ(count_of(exit.err, "recording stopped"), 1U) << exit.err;
    const size_t size = file_text(capture).size();
    EXPECT_LE(size, size_t{2} << 20);
    EXPECT_GT(size, size_t{1} << 20);
    EXPECT_TRUE(ends_at_a_block(capture));
    EXPECT_NO_THROW(read_capture(capture));
    std::remove(capture.c_str());
}

// A proxy that cannot listen leaves a recording of the same name as it was.
TEST(ProxyRecording, FailedStartKeepsAnEarlierRecording) {
    const Addresses addresses = fresh_addresses();
    ListeningHub taken(addresses.proxy); // the proxy's address, busy
    ASSERT_TRUE(taken.ok());
    const std::string kept = temporary_path(".keep.pcapng");
    const std::string content(86 * 1024, 'k');
    std::ofstream(kept, std::ios::binary) << content;
    const Outcome exit = pelkqelta::test::run_program(
        {kProxyProgram, "--listen", addresses.proxy, "--hub", addresses.hub, "-o", kept});
    EXPECT_EQ(exit.status, 1);
    EXPECT_NE(exit.err.find("Address already in use"), std::string::npos) << exit.err;
    EXPECT_TRUE(file_text(kept) == content) << "the file was changed"; // not its 86 KB printed
    std::remove(kept.c_str());
}

// With the hub down the proxy stops listening, so an application is refused as by the hub
// itself instead of being accepted and cut off; once the hub is back, the proxy listens again.
TEST(ProxyRecording, UnreachableHubRefusesApplicationsUntilItAnswers) {
    const std::string capture = temporary_path(".pcapng");
    Addresses addresses;
    std::unique_ptr<ToolProcess> proxy;
    for (int attempt = 0; attempt < 20 && !proxy; ++attempt) {
        addresses = fresh_addresses();
        proxy = std::make_unique<ToolProcess>(std::vector<std::string>{
            kProxyProgram, "--listen", addresses.proxy, "--hub", addresses.hub, "-o", capture});
        if (!proxy->wait_for_out("listening on")) proxy.reset();
    }
    ASSERT_TRUE(proxy);
    {
        // The first application finds out that the hub is down: the proxy says so, naming it.
        Peer first = connect_to(addresses.proxy);
        ASSERT_TRUE(first.connected());
        EXPECT_TRUE(first.read(1).empty());
    }
    EXPECT_TRUE(proxy->wait_for_err(" -> " + addresses.hub + ":3000: cannot connect to the hub " +
                                    addresses.hub + ":3000: Connection refused"))
        << proxy->err();
    EXPECT_TRUE(proxy->wait_for_err("the hub " + addresses.hub +
                                    ":3000 cannot be reached: applications are refused"));
    EXPECT_FALSE(connect_to(addresses.proxy).connected());
    EXPECT_FALSE(qelta_open(addresses.proxy.c_str()));

    pelkqelta::test::HubProcess hub(addresses.hub, {});
    ASSERT_TRUE(
        proxy->wait_for_err("answers: listening on " + addresses.proxy + ":3000 again", 5s));
    TavroClient* client = qelta_open(addresses.proxy.c_str());
    ASSERT_NE(client, nullptr) << qelta_getlasterror();
    Config config;
    EXPECT_TRUE(qelta_get_config(client, &config)) << qelta_getlasterror();
    qelta_close(client);
    EXPECT_EQ(proxy->stop(SIGTERM).status, 0);
    std::remove(capture.c_str());
}

} // namespace
} // namespace pelkqelta::test::proxy
