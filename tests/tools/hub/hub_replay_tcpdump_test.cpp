// Captures made by tcpdump on loopback, as a field engineer makes them, replayed: the capture
// starts while the simulator streams (in pieces smaller than a frame, so it most likely begins
// inside one), an HTTP request and a port scan's probe reach port 3000 beside the session, and a
// second capture with a snap length of 100 bytes is refused with that snap length named. Needs
// root to capture: exits with status 77 (skipped) otherwise, or without tcpdump.
#include "open_handle.h"
#include "pelkqelta.h"
#include "replay_fixtures.h"
#include "support/child_process.h"
#include "support/hub_process.h"
#include "support/raw_client.h"
#include "support/read_stream.h"

#include <arpa/inet.h>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <gtest/gtest.h>
#include <iterator>
#include <netinet/in.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>

using namespace pelkqelta::test::replay;
using pelkqelta::test::HubProcess;
using pelkqelta::test::Outcome;
using pelkqelta::test::hub::Handle;

namespace {

// The same path is tested in main and started by Tcpdump, so the check for skipping speaks of the
// program that is really run.
constexpr const char* kTcpdump = "/usr/bin/tcpdump";
// Goes to the simulator as its -p option and is what Packets::receive expects, so both sides stay
// in step when it changes.
constexpr int kPacketSamples = 500;

std::string last_error() {
    return qelta_getlasterror();
}

// tcpdump writing the port-3000 traffic of `host` on loopback to `path`, packets cut to `snap`
// bytes (0: whole); ready once it says it is listening.
class Tcpdump {
  public:
    // Returns once tcpdump listens or after ten seconds without that. A timeout is not reported
    // here, so the caller has to check listening() before it relies on the capture.
    Tcpdump(const std::string& host, const std::string& path, int snap) : log(path + ".log") {
        const int null = ::open("/dev/null", O_RDWR | O_CLOEXEC);
        const int err = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        // -U and --immediate-mode pass packets on to the file without holding them back, and -Z
        // root keeps tcpdump from changing to a user who may not write to the path.
        pid = pelkqelta::test::start_program({kTcpdump, "-i", "lo", "-n", "-U", "--immediate-mode",
                                              "-Z", "root", "-s", std::to_string(snap), "-w", path,
                                              "tcp port 3000 and host " + host},
                                             null, null, err);
        ::close(null);
        ::close(err);
        const auto deadline = Clock::now() + 10s;
        while (!listening() && Clock::now() < deadline)
            ::usleep(10000);
    }
    // Harmless after an explicit stop(), which leaves pid at -1. The log goes away here, so its
    // text must be fetched before; the capture file stays for the test to replay and remove.
    ~Tcpdump() {
        stop();
        std::remove(log.c_str());
    }
    bool listening() const { return output().find("listening on") != std::string::npos; }
    // What tcpdump said on its standard error.
    std::string output() const {
        // Opens the log anew and reads it from the start on each call, so it serves both while
        // tcpdump is still writing and after it has exited.
        FILE* in = std::fopen(log.c_str(), "r");
        const std::string text = pelkqelta::test::read_stream(in);
        if (in != nullptr) std::fclose(in);
        return text;
    }
    // SIGINT lets tcpdump end its file properly and print its packet counts, which the test reads
    // afterwards. Returns the exit status, or -1 if there is no process left to stop.
    int stop() {
        if (pid <= 0) return -1;
        ::kill(pid, SIGINT);
        const int status = pelkqelta::test::wait_for_exit(pid, 10s);
        pid = -1;
        return status;
    }

  private:
    pid_t pid = -1;
    std::string log;
};

// Connects to port 3000 of `host`, sends `bytes` (none: a port scan's probe) and closes.
void foreign_connection(const std::string& host, const std::string& bytes) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in where{};
    where.sin_family = AF_INET;
    where.sin_port = htons(3000);
    ::inet_pton(AF_INET, host.c_str(), &where.sin_addr);
    // A failed ASSERT leaves just this helper; the calling test records the failure and goes on.
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&where), sizeof where), 0)
        << std::strerror(errno);
    if (!bytes.empty()) {
        // MSG_NOSIGNAL turns a connection closed by the hub into an error from send, where SIGPIPE
        // would end the whole test program.
        ASSERT_EQ(::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL),
                  static_cast<ssize_t>(bytes.size()));
    }
    ::usleep(20000);
    ::close(fd);
}

struct Packets {
    int packets = 0;
    bool all_whole = true; // every packet with the simulator's samples per packet
    // A plain function as the library's callback needs; `self` is the Packets object given at
    // registration. The count is in samples, not bytes.
    static void receive(void* self, const uint8_t*, uint32_t count) {
        auto& p = *static_cast<Packets*>(self);
        ++p.packets;
        if (count != kPacketSamples) p.all_whole = false;
    }
};

} // namespace

TEST(HubReplayTcpdump, CaptureStartedMidStreamWithForeignConnectionsReplays) {
    const std::string live_host = "127.151.1.1";
    const std::string whole = temporary_path(".pcap"), snapped = temporary_path("-s100.pcap");
    Config live_config{};
    std::string tcpdump_said;
    {
        HubProcess simulated(live_host, {"-s", "0:0", "--rate", "20000", "-p",
                                         std::to_string(kPacketSamples), "--chunk", "700"});
        Handle live(simulated.host());
        Packets streamed;
        ASSERT_TRUE(qelta_set_sample_callback(live.client, 0, 0, &Packets::receive, &streamed));
        ASSERT_TRUE(qelta_start_stop_stream(live.client, 1)) << last_error();
        // Packets must already be flowing before tcpdump is started, or the capture would hold the
        // start of the stream.
        ASSERT_TRUE(poll_until(live.client, [&] { return streamed.packets >= 5; }));

        // Two captures of the same traffic at the same time, so they differ in the snap length and
        // not in the session.
        Tcpdump capture(live_host, whole, 0), cut(live_host, snapped, 100);
        ASSERT_TRUE(capture.listening()) << capture.output();
        ASSERT_TRUE(cut.listening()) << cut.output();
        // Counted from when both captures listen: ten packets pass before the foreign connections
        // and ten more after them, so these lie in the middle of the stream.
        const int before = streamed.packets;
        ASSERT_TRUE(poll_until(live.client, [&] { return streamed.packets >= before + 10; }));
        foreign_connection(live_host, "GET / HTTP/1.1\r\nHost: 127.151.1.1\r\n\r\n");
        foreign_connection(live_host, "");
        ASSERT_TRUE(poll_until(live.client, [&] { return streamed.packets >= before + 20; }));
        ASSERT_TRUE(qelta_start_stop_stream(live.client, 0)) << last_error();
        // Asked while the captures still run, so that the recording holds this request with its
        // reply. The replay's answer is compared with it below.
        ASSERT_TRUE(qelta_get_config(live.client, &live_config)) << last_error();
        ASSERT_TRUE(qelta_poll(live.client, 50));
        EXPECT_EQ(capture.stop(), 0);
        EXPECT_EQ(cut.stop(), 0);
        tcpdump_said = capture.output();
        // The leading newline matters: "20 packets captured" also contains "0 packets captured",
        // but not directly after a line break.
        ASSERT_EQ(tcpdump_said.find("\n0 packets captured"), std::string::npos) << tcpdump_said;
    }

    {
        SCOPED_TRACE("tcpdump said: " + tcpdump_said);
        HubProcess replay("127.151.1.2", {"--replay", whole});
        // Read before a client connects: the connections are sorted out when the recording is
        // loaded, not when it is played.
        const std::string log = replay.log();
        EXPECT_NE(log.find("from the hub hold no frame of this protocol; connection skipped"),
                  std::string::npos)
            << log;
        EXPECT_NE(log.find("no bytes in either direction; connection skipped"), std::string::npos)
            << log;
        Handle handle(replay.host());
        Config config{};
        ASSERT_TRUE(qelta_get_config(handle.client, &config)) << last_error();
        // Compares the whole structure bytewise. Both were zeroed first, so bytes that the library
        // leaves unwritten match too.
        EXPECT_EQ(std::memcmp(&config, &live_config, sizeof config), 0);
        Packets replayed;
        ASSERT_TRUE(qelta_set_sample_callback(handle.client, 0, 0, &Packets::receive, &replayed));
        ASSERT_TRUE(qelta_start_stop_stream(handle.client, 1)) << last_error();
        // Fewer than the twenty packets awaited live, which leaves room for what is lost where the
        // capture begins inside a frame.
        EXPECT_TRUE(poll_until(handle.client, [&] { return replayed.packets >= 15; }))
            << last_error();
        EXPECT_TRUE(replayed.all_whole);
        EXPECT_TRUE(qelta_start_stop_stream(handle.client, 0)) << last_error();
    }

    // The pieces of 700 bytes do not fit into 100, so the second capture lacks stream bytes and
    // the hub has to exit instead of serving.
    const Outcome refused = pelkqelta::test::run_hub_to_exit({"127.151.1.3", "--replay", snapped});
    EXPECT_EQ(refused.status, 1);
    EXPECT_NE(refused.err.find("was captured only up to the snap length of 100 bytes"),
              std::string::npos)
        << refused.err;
    std::remove(whole.c_str());
    std::remove(snapped.c_str());
}

int main(int argc, char** argv) {
    // Decided before gtest is initialised, so that the exit status is 77 and not the result of a
    // run without tests.
    if (::geteuid() != 0 || ::access(kTcpdump, X_OK) != 0) {
        std::printf("skipped: capturing with tcpdump needs root and %s\n", kTcpdump);
        return 77;
    }
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
