// How requests reach the socket: this executable replaces the system's send with one that can
// take fewer bytes than asked, be interrupted or fail, and records the flags of every call.
#include "api/tavro_client.h"
#include "link/commands.h"
#include "link/crc5.h"
#include "link/request_frames.h"
#include "support/hub_frames.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <memory>
#include <string>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <vector>

using namespace pelkqelta;
using pelktest::Bytes;
using pelktest::request_frame;

namespace {

struct SendCall {
    bool from_payload;
    int flags;
};

struct SendScript {
    bool active = false;
    size_t most_per_call = 0;         // 0: everything asked for
    bool interrupt_alternate = false; // every other call fails with EINTR, taking nothing
    int fail_at_call = -1;            // this call (counted from 0) fails with fail_errno
    int fail_errno = 0;
    const uint8_t* payload = nullptr;
    size_t payload_size = 0;
    int calls = 0;
    std::vector<SendCall> log;
};

SendScript script;

} // namespace

extern "C" ssize_t send(int fd, const void* data, size_t length, int flags) {
    if (script.active) {
        const auto* bytes = static_cast<const uint8_t*>(data);
        const int call = script.calls++;
        script.log.push_back(
            {bytes >= script.payload && bytes < script.payload + script.payload_size, flags});
        if (call == script.fail_at_call) {
            errno = script.fail_errno;
            return -1;
        }
        if (script.interrupt_alternate && call % 2 == 0) {
            errno = EINTR;
            return -1;
        }
        if (script.most_per_call != 0 && length > script.most_per_call)
            length = script.most_per_call;
    }
    return ::syscall(SYS_sendto, fd, data, length, flags, nullptr, 0);
}

namespace {

class Transmit : public testing::Test {
  protected:
    Transmit() {
        int ends[2];
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) std::abort();
        client = std::make_unique<TavroClient>(ends[0]);
        peer = ends[1];
        ::fcntl(peer, F_SETFL, O_NONBLOCK);
        script = SendScript{};
    }
    ~Transmit() override {
        script = SendScript{};
        ::close(peer);
    }

    void start(const Bytes& payload) {
        script.payload = payload.data();
        script.payload_size = payload.size();
        script.active = true;
    }

    Bytes sent() const {
        Bytes all;
        uint8_t chunk[4096];
        for (ssize_t n; (n = ::read(peer, chunk, sizeof chunk)) > 0;)
            all.insert(all.end(), chunk, chunk + n);
        return all;
    }

    std::string printed_by(const std::function<void()>& action) {
        std::fflush(stdout);
        testing::internal::CaptureStdout();
        action();
        std::fflush(stdout);
        return testing::internal::GetCapturedStdout();
    }

    std::unique_ptr<TavroClient> client;
    int peer = -1;
};

} // namespace

TEST_F(Transmit, ShortAndInterruptedSendsAreCompleted) {
    Bytes message(200);
    for (size_t i = 0; i < message.size(); ++i)
        message[i] = static_cast<uint8_t>(i);
    start(message);
    script.most_per_call = 3;
    script.interrupt_alternate = true;
    ASSERT_EQ(
        printed_by([&] { EXPECT_TRUE(client->channel.send_select_channels(message.data(), 200)); }),
        "");
    script.active = false;
    EXPECT_EQ(sent(), request_frame(0, CMD_SELECT_CHANNELS, message));
    EXPECT_EQ(client->channel.pending_for(CMD_SELECT_CHANNELS), 1);
    // 3 + 3 + 1 header bytes and 67 payload pieces, each after one interrupted attempt.
    EXPECT_EQ(script.calls, 2 * (3 + 67));
}

TEST_F(Transmit, HeaderOfARequestWithPayloadAnnouncesMore) {
    const Bytes message = {0x08, 0x01};
    start(message);
    ASSERT_TRUE(client->channel.send_set_dsp_parameters(message.data(), 2));
    ASSERT_TRUE(client->channel.send_get_device_info());
    ASSERT_TRUE(client->channel.send_start_stop_stream(1));
    script.active = false;
    ASSERT_EQ(script.log.size(), 5U);
    for (const SendCall& call : script.log)
        EXPECT_NE(call.flags & MSG_NOSIGNAL, 0);
    EXPECT_FALSE(script.log[0].from_payload);
    EXPECT_NE(script.log[0].flags & MSG_MORE, 0) << "header before a payload";
    EXPECT_TRUE(script.log[1].from_payload);
    EXPECT_EQ(script.log[1].flags & MSG_MORE, 0) << "the payload ends the frame";
    EXPECT_EQ(script.log[2].flags & MSG_MORE, 0) << "a header-only request";
    EXPECT_NE(script.log[3].flags & MSG_MORE, 0) << "header before the start flag";
    EXPECT_EQ(script.log[4].flags & MSG_MORE, 0) << "the start flag";
}

TEST_F(Transmit, FailedPieceIsPrintedAndNothingCounts) {
    struct Case {
        const char* name;
        int fail_at_call;
        int error;
        size_t bytes_out;
    };
    for (const Case& c : {Case{"header", 0, ECONNRESET, 0}, Case{"payload", 1, EPIPE, 7},
                          Case{"rest of a short header", 1, ENOBUFS, 4}}) {
        SCOPED_TRACE(c.name);
        sent();
        const Bytes message = {0x08, 0x01, 0x10, 0x02};
        const uint8_t sequence = client->channel.next_sequence();
        const int32_t before = client->channel.pending_total();
        start(message);
        script.fail_at_call = c.fail_at_call;
        script.fail_errno = c.error;
        if (c.bytes_out == 4) script.most_per_call = 4;
        const std::string printed =
            printed_by([&] { EXPECT_FALSE(client->channel.send_set_config(message.data(), 4)); });
        script = SendScript{};
        EXPECT_EQ(printed, std::string("Error: send: ") + std::strerror(c.error) + "\n");
        EXPECT_EQ(sent().size(), c.bytes_out);
        EXPECT_EQ(client->channel.pending_total(), before);
        EXPECT_EQ(client->channel.pending_for(CMD_SET_CONFIG), 0);
        EXPECT_EQ(client->channel.next_sequence(), (sequence + 1) & 0x7F);
    }
}
