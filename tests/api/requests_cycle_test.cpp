// Waiting for responses and polling: heartbeats, the poll's timeouts, and a hub that goes away.
#include "requests_support.h"

#include <climits>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <thread>

using namespace pelkqelta::test;

namespace {

using RequestCycle = ClientOnScriptedHub;

} // namespace

TEST_F(RequestCycle, HeartbeatReturnsAtOnceAndAPollTakesItsResponse) {
    // The value 0x15 would refuse a command, yet the poll below succeeds and prints nothing: a
    // heartbeat's answer is taken off the pending count without its payload being judged.
    hub.reply_to(CMD_HEARTBEAT, hub_frame(CMD_HEARTBEAT, {0x15}));
    ASSERT_TRUE(qelta_send_heartbeat(client)) << last_error();
    ASSERT_TRUE(hub.wait_for_requests(1));
    EXPECT_EQ(hub.requests()[0].code, CMD_HEARTBEAT);
    ASSERT_TRUE(bytes_arrive());
    // The response has arrived by now, but nothing has read it.
    EXPECT_EQ(pending_total(), 1);
    EXPECT_EQ(printed_by([&] { EXPECT_TRUE(qelta_poll(client, 50)) << last_error(); }), "");
    EXPECT_EQ(pending_total(), 0);
}

TEST_F(RequestCycle, GetAfterHeartbeatWaitsForBothResponses) {
    GuardedRecord out;
    hub.reply_to(CMD_GET_DEVICE_INFO, hub_frame(CMD_GET_DEVICE_INFO, device_record()));
    ASSERT_TRUE(qelta_send_heartbeat(client));
    ASSERT_TRUE(hub.wait_for_requests(1));
    // The heartbeat's response comes well after the device information.
    std::thread late_heartbeat([&] {
        std::this_thread::sleep_for(300ms);
        hub.send(hub_frame(CMD_HEARTBEAT));
    });
    const Stopwatch watch;
    // The device information alone does not end the call: it returns once no request is pending,
    // here after about 300 ms.
    const bool ok = qelta_get_device_info(client, &out.info);
    const long long took = watch.elapsed_ms();
    late_heartbeat.join();
    EXPECT_TRUE(ok) << last_error();
    // The bound is 250 and not 300 because the thread's sleep may start before the stopwatch does.
    EXPECT_GE(took, 250);
    EXPECT_EQ(out.record(), device_record());
    EXPECT_EQ(pending_total(), 0);
}

TEST_F(RequestCycle, PollTimeouts) {
    struct Case {
        int timeout;
        long long at_least;
        long long below;
    };
    // Generous upper bounds: the machine may be loaded.
    for (const Case& c : {Case{0, 0, 300}, Case{-1, 0, 300}, Case{INT_MIN, 0, 300},
                          Case{100, 100, 400}, Case{250, 250, 600}}) {
        SCOPED_TRACE(c.timeout);
        const Stopwatch watch;
        EXPECT_TRUE(qelta_poll(client, c.timeout)) << last_error();
        EXPECT_GE(watch.elapsed_ms(), c.at_least);
        EXPECT_LT(watch.elapsed_ms(), c.below);
    }
}

TEST_F(RequestCycle, ShortPollsTakeWhatHasArrived) {
    for (const int timeout : {0, -1}) {
        SCOPED_TRACE(timeout);
        hub.reply_to(CMD_HEARTBEAT, hub_frame(CMD_HEARTBEAT));
        // The hub's request list grows over both rounds, so the second round waits for one request
        // more than it has already seen.
        const size_t seen = hub.requests().size();
        ASSERT_TRUE(qelta_send_heartbeat(client));
        ASSERT_TRUE(hub.wait_for_requests(seen + 1));
        // Neither timeout leaves time for the response to travel, so it must be there before the
        // poll starts.
        ASSERT_TRUE(bytes_arrive());
        ASSERT_EQ(pending_total(), 1);
        EXPECT_TRUE(qelta_poll(client, timeout)) << last_error();
        EXPECT_EQ(pending_total(), 0);
    }
}

TEST_F(RequestCycle, PollRunsToItsDeadlineWhateverArrives) {
    hub.reply_to(CMD_HEARTBEAT, Reply{hub_frame(CMD_HEARTBEAT), 0, 100ms});
    ASSERT_TRUE(qelta_send_heartbeat(client));
    const Stopwatch watch;
    // The response comes after about 100 ms and leaves nothing pending, but the poll still has to
    // run its full 300 ms.
    EXPECT_TRUE(qelta_poll(client, 300)) << last_error();
    EXPECT_GE(watch.elapsed_ms(), 300);
    EXPECT_EQ(pending_total(), 0);
}

TEST_F(RequestCycle, HubClosingDuringAWaitEndsTheCallAtOnce) {
    GuardedRecord out;
    // Half a response, then the connection ends.
    const Bytes response = hub_frame(CMD_GET_DEVICE_INFO, device_record());
    // Only 40 of the frame's 99 bytes are sent, so there is no complete response to dispatch when
    // the connection ends.
    hub.reply_to(CMD_GET_DEVICE_INFO,
                 Reply{Bytes(response.begin(), response.begin() + 40), 0, 100ms, Then::close});
    const Stopwatch watch;
    EXPECT_FALSE(qelta_get_device_info(client, &out.info));
    // The response timeout is 3000 ms, so staying below 1500 shows that the closing ended the
    // wait.
    EXPECT_LT(watch.elapsed_ms(), 1500);
    EXPECT_EQ(last_error(), "(unspecific)");
    EXPECT_TRUE(out.untouched());
    const Stopwatch later;
    // The closed connection fails a later poll too, well before its 1000 ms are over.
    EXPECT_FALSE(qelta_poll(client, 1000));
    EXPECT_LT(later.elapsed_ms(), 500);
    EXPECT_EQ(last_error(), "(unspecific)");
}

TEST_F(RequestCycle, HubClosingDuringAPollEndsItAndEveryLaterPoll) {
    std::thread closer([&] {
        std::this_thread::sleep_for(100ms);
        hub.close_connection();
    });
    const Stopwatch watch;
    const bool ok = qelta_poll(client, 3000);
    const long long took = watch.elapsed_ms();
    closer.join();
    EXPECT_FALSE(ok);
    EXPECT_GE(took, 90);
    EXPECT_LT(took, 1500);
    EXPECT_EQ(last_error(), "(unspecific)");
    for (const int timeout : {1000, 0, -1}) {
        const Stopwatch later;
        EXPECT_FALSE(qelta_poll(client, timeout));
        EXPECT_LT(later.elapsed_ms(), 500);
        EXPECT_EQ(last_error(), "(unspecific)");
    }
}

TEST_F(RequestCycle, FailingHandlerFailsTheCallButTakesTheResponseBehindIt) {
    GuardedRecord out;
    // The failing frame comes first, with the awaited answer right behind it. The call still fails
    // and leaves the caller's record alone, but no request stays pending that a later call would
    // have to wait for.
    hub.reply_to(CMD_GET_DEVICE_INFO,
                 join({bad_record_list(), hub_frame(CMD_GET_DEVICE_INFO, device_record())}));
    const Stopwatch watch;
    EXPECT_FALSE(qelta_get_device_info(client, &out.info));
    EXPECT_LT(watch.elapsed_ms(), 1500);
    EXPECT_EQ(last_error(), "(unspecific)");
    EXPECT_TRUE(out.untouched());
    EXPECT_EQ(pending_for(CMD_GET_DEVICE_INFO), 0);
}

TEST_F(RequestCycle, FailingHandlerEndsAPoll) {
    hub.send(join({bad_record_list(), hub_frame(0x20)}));
    std::string printed;
    printed = printed_by([&] { EXPECT_FALSE(qelta_poll(client, 1000)); });
    EXPECT_EQ(last_error(), "(unspecific)");
    // The frame behind the failing one is dispatched all the same.
    EXPECT_EQ(printed, "Ignored unexpected response 20\n");
    // The connection itself is fine: the next poll goes on reading.
    hub.send(hub_frame(0x20));
    // Unlike a closed connection, a handler's failure does not last: this poll succeeds on the
    // same handle.
    printed = printed_by([&] { EXPECT_TRUE(qelta_poll(client, 100)); });
    EXPECT_EQ(printed, "Ignored unexpected response 20\n");
}

TEST_F(RequestCycle, ConnectionSendsWithoutDelay) {
    // Starts at 0 so that only a value written by getsockopt can pass; any nonzero value counts as
    // on. With TCP_NODELAY set, a small request is not held back until earlier data has been
    // acknowledged.
    int on = 0;
    socklen_t size = sizeof on;
    ASSERT_EQ(::getsockopt(client->socket.descriptor(), IPPROTO_TCP, TCP_NODELAY, &on, &size), 0);
    EXPECT_NE(on, 0);
}
