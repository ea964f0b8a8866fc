// How requests reach the socket: this executable replaces the system's sendmsg with one that can
// take fewer bytes than asked, be interrupted or fail, and records every call.
#include "api/tavro_client.h"
#include "link/commands.h"
#include "link/crc5.h"
#include "pelkqelta.h"
#include "support/hub_frames.h"
#include "support/printed_by.h"
#include "support/read_available.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <gtest/gtest.h>
#include <memory>
#include <string>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <utility>
#include <vector>

using namespace pelkqelta;
using pelkqelta::test::Bytes;
using pelkqelta::test::printed_by;
using pelkqelta::test::request_frame;

namespace {

struct SendCall {
    size_t pieces;
    const void* last_piece; // where the last piece of the call starts
    size_t bytes;           // what the call was asked to send
    int flags;
};

struct SendScript {
    bool active = false;
    size_t most_per_call = 0;         // 0: everything asked for
    bool interrupt_alternate = false; // every other call fails with EINTR, taking nothing
    int fail_at_call = -1;            // this call (counted from 0) fails with fail_errno
    int fail_errno = 0;
    // From this many bytes of the script on, the peer takes nothing more: a blocking send waits
    // for the socket's send timeout and returns what it took (EAGAIN when nothing), a
    // non-blocking one returns EAGAIN after a short pause.
    long stuck_after = -1;
    size_t taken = 0;
    int calls = 0;
    std::vector<SendCall> log;
};

SendScript script;

} // namespace

extern "C" ssize_t sendmsg(int fd, const msghdr* message, int flags) {
    if (!script.active) return ::syscall(SYS_sendmsg, fd, message, flags);
    size_t asked = 0;
    for (size_t i = 0; i < message->msg_iovlen; ++i)
        asked += message->msg_iov[i].iov_len;
    const int call = script.calls++;
    script.log.push_back(
        {message->msg_iovlen, message->msg_iov[message->msg_iovlen - 1].iov_base, asked, flags});
    if (call == script.fail_at_call) {
        errno = script.fail_errno;
        return -1;
    }
    if (script.interrupt_alternate && call % 2 == 0) {
        errno = EINTR;
        return -1;
    }
    if (script.stuck_after >= 0) {
        const size_t room = script.taken < static_cast<size_t>(script.stuck_after)
                                ? static_cast<size_t>(script.stuck_after) - script.taken
                                : 0;
        if ((flags & MSG_DONTWAIT) == 0) {
            ::usleep(QELTA_RESPONSE_TIMEOUT_MS * 1000);
        } else if (room == 0) {
            ::usleep(1000);
        }
        if (room == 0) {
            errno = EAGAIN;
            return -1;
        }
        script.most_per_call = room;
    }
    if (script.most_per_call == 0 || asked <= script.most_per_call)
        return ::syscall(SYS_sendmsg, fd, message, flags);
    // Take only the first most_per_call bytes, as a send cut short by a signal would.
    std::vector<iovec> shortened;
    size_t budget = script.most_per_call;
    for (size_t i = 0; i < message->msg_iovlen && budget > 0; ++i) {
        iovec piece = message->msg_iov[i];
        piece.iov_len = std::min(piece.iov_len, budget);
        budget -= piece.iov_len;
        shortened.push_back(piece);
    }
    msghdr cut = *message;
    cut.msg_iov = shortened.data();
    cut.msg_iovlen = shortened.size();
    const ssize_t sent = ::syscall(SYS_sendmsg, fd, &cut, flags);
    if (sent > 0) script.taken += static_cast<size_t>(sent);
    return sent;
}

namespace {

class Transmit : public testing::Test {
  protected:
    Transmit() {
        connect();
        script = SendScript{};
    }
    ~Transmit() override {
        script = SendScript{};
        ::close(peer);
    }

    // A new client on a new socket pair.
    void connect() {
        if (peer >= 0) ::close(peer);
        int ends[2];
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) std::abort();
        client = std::make_unique<TavroClient>(ends[0]);
        peer = ends[1];
        ::fcntl(peer, F_SETFL, O_NONBLOCK);
    }

    void start() { script.active = true; }

    Bytes sent() const { return pelkqelta::test::read_available(peer); }

    std::unique_ptr<TavroClient> client;
    int peer = -1;
};

} // namespace

TEST_F(Transmit, ShortAndInterruptedSendsAreCompleted) {
    Bytes message(200);
    for (size_t i = 0; i < message.size(); ++i)
        message[i] = static_cast<uint8_t>(i);
    start();
    script.most_per_call = 3;
    script.interrupt_alternate = true;
    ASSERT_EQ(
        printed_by([&] { EXPECT_TRUE(client->channel.send_select_channels(message.data(), 200)); }),
        "");
    script.active = false;
    EXPECT_EQ(sent(), request_frame(CMD_SELECT_CHANNELS, message, 0));
    EXPECT_EQ(client->channel.pending_for(CMD_SELECT_CHANNELS), 1);
    // 207 bytes, 3 per call, each call after one interrupted attempt.
    EXPECT_EQ(script.calls, 2 * 69);
    // Every retry asks for exactly what is still missing.
    for (size_t i = 0; i < script.log.size(); i += 2)
        EXPECT_EQ(script.log[i].bytes, 207 - 3 * (i / 2)) << "call " << i;
}

TEST_F(Transmit, EachRequestLeavesInOneCallThatNeitherBlocksNorRaisesASignal) {
    const Bytes message = {0x08, 0x01};
    start();
    ASSERT_TRUE(client->channel.send_set_dsp_parameters(message.data(), 2));
    ASSERT_TRUE(client->channel.send_get_device_info());
    ASSERT_TRUE(client->channel.send_start_stop_stream(1));
    script.active = false;
    ASSERT_EQ(script.log.size(), 3U);
    for (const SendCall& call : script.log)
        EXPECT_EQ(call.flags, MSG_NOSIGNAL | MSG_DONTWAIT);
    EXPECT_EQ(script.log[0].pieces, 2U) << "header and payload together";
    EXPECT_EQ(script.log[0].last_piece, message.data()) << "the payload is not copied";
    EXPECT_EQ(script.log[0].bytes, 9U);
    EXPECT_EQ(script.log[1].pieces, 1U) << "a header-only request";
    EXPECT_EQ(script.log[2].pieces, 2U) << "header and the start flag";
    EXPECT_EQ(script.log[2].bytes, 8U);
    EXPECT_EQ(sent(), pelkqelta::test::join({request_frame(CMD_SET_DSP_PARAMETERS, message, 0),
                                             request_frame(CMD_GET_DEVICE_INFO, {}, 1),
                                             request_frame(CMD_START_STOP_STREAM, {0x01}, 2)}));
}

TEST_F(Transmit, FailedSendIsPrintedAndNothingCounts) {
    struct Case {
        const char* name;
        size_t first_call_takes; // 0: the first call fails
        int error;
        size_t bytes_out;
    };
    for (const Case& c :
         {Case{"nothing sent", 0, ECONNRESET, 0}, Case{"part of the header sent", 4, ENOBUFS, 4},
          Case{"header and part of the payload sent", 9, EPIPE, 9}}) {
        SCOPED_TRACE(c.name);
        connect();
        const Bytes message = {0x08, 0x01, 0x10, 0x02};
        const uint8_t sequence = client->channel.next_sequence();
        const int32_t before = client->channel.pending_total();
        start();
        script.fail_at_call = c.first_call_takes == 0 ? 0 : 1;
        script.most_per_call = c.first_call_takes;
        script.fail_errno = c.error;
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

// A peer that stops taking bytes: the frame's whole send, not each system call, is bounded by
// the response timeout. A frame cut short leaves the hub reading the next bytes as its rest, so
// nothing is sent on that connection again and every later call says why at once; a frame of
// which nothing went out leaves the connection usable.
TEST_F(Transmit, WholeSendIsBoundedAndACutFrameEndsTheConnection) {
    struct Case {
        const char* name;
        long stuck_after;
        bool cut;
    };
    for (const Case& c :
         {Case{"nothing went out", 0, false}, Case{"five bytes went out", 5, true}}) {
        SCOPED_TRACE(c.name);
        connect();
        start();
        script.stuck_after = c.stuck_after;
        const auto begin = std::chrono::steady_clock::now();
        const std::string printed =
            printed_by([&] { EXPECT_FALSE(qelta_send_heartbeat(client.get())); });
        const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(
                              std::chrono::steady_clock::now() - begin)
                              .count();
        script = SendScript{};
        EXPECT_EQ(printed, std::string("Error: send: ") + std::strerror(EAGAIN) + "\n");
        EXPECT_STREQ(qelta_getlasterror(), "(unspecific)");
        EXPECT_GE(took, QELTA_RESPONSE_TIMEOUT_MS - 50);
        EXPECT_LT(took, QELTA_RESPONSE_TIMEOUT_MS + 1000);
        EXPECT_EQ(sent().size(), static_cast<size_t>(c.stuck_after));

        if (!c.cut) {
            EXPECT_TRUE(qelta_send_heartbeat(client.get())) << qelta_getlasterror();
            EXPECT_EQ(sent(), request_frame(CMD_HEARTBEAT, {}, 1));
            continue;
        }
        Config config{};
        const std::pair<const char*, std::function<bool()>> later_calls[] = {
            {"heartbeat", [&] { return qelta_send_heartbeat(client.get()); }},
            {"get", [&] { return qelta_get_config(client.get(), &config); }},
            {"set", [&] { return qelta_set_config(client.get(), &config); }},
            {"poll", [&] { return qelta_poll(client.get(), 1000); }},
        };
        for (const auto& later : later_calls) {
            SCOPED_TRACE(later.first);
            const auto start_call = std::chrono::steady_clock::now();
            EXPECT_EQ(printed_by([&] { EXPECT_FALSE(later.second()); }), "");
            EXPECT_LT(std::chrono::steady_clock::now() - start_call,
                      std::chrono::milliseconds(500));
            EXPECT_STREQ(qelta_getlasterror(), kUnusableText);
        }
        EXPECT_TRUE(sent().empty()) << "nothing may follow the cut frame";
    }
}
