// A capture as the field makes it: tcpdump on the loopback interface, started while a hub is
// already streaming to an application, with a connection of another protocol to the same hub
// beside it. The dissector finds every sample frame of the stream, each with a right check
// value, and shows the foreign connection's bytes as bytes outside any frame.
#include "pelkqelta.h"
#include "support/address_seed.h"
#include "support/child_process.h"
#include "support/hub_process.h"
#include "tshark_frames.h"

#include <arpa/inet.h>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <map>
#include <memory>
#include <netinet/in.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace pelkqelta::test::wireshark {
namespace {

using namespace std::chrono_literals;

std::string file_text(const std::string& path) {
    std::string text;
    if (std::FILE* file = std::fopen(path.c_str(), "rb")) {
        char buffer[4096];
        for (size_t n; (n = std::fread(buffer, 1, sizeof buffer, file)) > 0;)
            text.append(buffer, n);
        std::fclose(file);
    }
    return text;
}

void on_samples(void* user_data, const uint8_t*, uint32_t count) {
    *static_cast<size_t*>(user_data) += count;
}

// Polls `client` for `duration`, its callback counting samples.
void stream_for(TavroClient* client, std::chrono::milliseconds duration) {
    const auto until = std::chrono::steady_clock::now() + duration;
    while (std::chrono::steady_clock::now() < until)
        ASSERT_TRUE(qelta_poll(client, 20)) << qelta_getlasterror();
}

// A connection to the hub's port that speaks another protocol and leaves.
void foreign_connection(const std::string& hub) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in where{};
    where.sin_family = AF_INET;
    where.sin_port = htons(3000);
    ::inet_pton(AF_INET, hub.c_str(), &where.sin_addr);
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&where), sizeof where), 0);
    const char request[] = "GET / HTTP/1.0\r\nHost: hub\r\n\r\n";
    ASSERT_GT(::send(fd, request, sizeof request - 1, MSG_NOSIGNAL), 0);
    std::this_thread::sleep_for(100ms);
    ::close(fd);
}

TEST(LiveCapture, TcpdumpStartedMidStreamWithAForeignConnectionDissects) {
    const uint32_t seed = pelkqelta::test::address_seed();
    const std::string hub_address =
        "127.153." + std::to_string(1 + seed % 254) + "." + std::to_string(1 + (seed / 254) % 254);
    pelkqelta::test::HubProcess hub(hub_address, {"-s", "0:0", "-r", "2000", "-p", "10"});
    TavroClient* client = qelta_open(hub.host());
    ASSERT_NE(client, nullptr) << qelta_getlasterror();
    size_t received = 0;
    ASSERT_TRUE(qelta_set_sample_callback(client, 0, 0, on_samples, &received));
    ASSERT_TRUE(qelta_start_stop_stream(client, 1)) << qelta_getlasterror();
    stream_for(client, 200ms);

    const std::string capture =
        ::testing::TempDir() + "live." + std::to_string(::getpid()) + ".pcapng";
    const std::string errors = capture + ".tcpdump";
    const int in = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    const int err = ::open(errors.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    const pid_t tcpdump =
        pelkqelta::test::start_program({"/usr/bin/tcpdump", "-i", "lo", "-U", "--immediate-mode",
                                        "-n", "-w", capture, "host", hub_address},
                                       in, in, err);
    ::close(in);
    ::close(err);
    for (int i = 0; i < 500 && file_text(errors).find("listening on") == std::string::npos; ++i)
        std::this_thread::sleep_for(10ms);
    if (file_text(errors).find("listening on") == std::string::npos) {
        ::kill(tcpdump, SIGKILL);
        pelkqelta::test::wait_for_exit(tcpdump, 5s);
        qelta_close(client);
        GTEST_SKIP() << "tcpdump cannot capture here: " << file_text(errors);
    }
    stream_for(client, 300ms);
    foreign_connection(hub_address);
    stream_for(client, 300ms);
    ASSERT_TRUE(qelta_start_stop_stream(client, 0)) << qelta_getlasterror();
    qelta_close(client);
    std::this_thread::sleep_for(100ms);
    ::kill(tcpdump, SIGINT);
    EXPECT_EQ(pelkqelta::test::wait_for_exit(tcpdump, 10s), 0) << file_text(errors);
    EXPECT_GT(received, 1000U);

    const auto frames = decode_with_tshark(capture);
    std::remove(errors.c_str());
    // The connections by what the dissector found in them.
    std::map<int, size_t> samples, other_frames, stray_runs;
    for (const auto& frame : frames) {
        if (frame.stray_bytes) {
            ++stray_runs[frame.tcp_stream];
        } else if (frame.code == 0x15U && frame.crc_status == 1U && frame.ssrc == 1U &&
                   frame.direction == 2U) {
            ++samples[frame.tcp_stream];
        } else {
            ++other_frames[frame.tcp_stream];
            EXPECT_EQ(frame.crc_status, 1U) << "a frame in packet " << frame.packet;
        }
    }
    ASSERT_EQ(samples.size(), 1U) << "sample frames in one connection";
    const int stream = samples.begin()->first;
    // 600 ms at 200 packets a second, less what a loaded machine delays.
    EXPECT_GT(samples[stream], 60U);
    EXPECT_LE(stray_runs[stream], 1U) << "at most where the capture began";
    // The foreign connection: its request is bytes outside any frame, nothing else.
    size_t foreign = 0;
    for (const auto& [other, runs] : stray_runs)
        if (other != stream) foreign += runs;
    EXPECT_GE(foreign, 1U);
    for (const auto& [other, count] : other_frames)
        EXPECT_EQ(other, stream) << count << " frames in a foreign connection";
}

} // namespace
} // namespace pelkqelta::test::wireshark
