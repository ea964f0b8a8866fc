// A hub that does not answer, answers late, or resets the connection: calls end with a clear
// result and the process and the handle survive.
#include "requests_support.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <pthread.h>
#include <thread>

using namespace pelkqelta::test;

namespace {

using Recovery = ClientOnScriptedHub;

constexpr long long kTimeout = QELTA_RESPONSE_TIMEOUT_MS;

} // namespace

TEST_F(Recovery, UnansweredGetTimesOutAndItsLateResponseIsIgnored) {
    GuardedRecord out;
    const Stopwatch watch;
    EXPECT_FALSE(qelta_get_device_info(client, &out.info));
    EXPECT_GE(watch.elapsed_ms(), kTimeout - 100);
    EXPECT_LT(watch.elapsed_ms(), kTimeout + 2000);
    EXPECT_EQ(last_error(), "timeout: no response to command D7 within 3000 ms");
    EXPECT_EQ(pending_total(), 0);
    EXPECT_TRUE(out.untouched());

    // The late answer arrives during the next call; it must not reach the earlier caller's
    // record, and the next call must not take it for its own.
    hub.send(hub_frame(CMD_GET_DEVICE_INFO, device_record()));
    hub.reply_to(CMD_JUMP_TO_BOOTLOADER, ack(CMD_JUMP_TO_BOOTLOADER, {0x06}));
    const std::string printed = printed_by([&] {
        EXPECT_TRUE(qelta_jump_to_bootloader(client)) << last_error();
        EXPECT_TRUE(qelta_poll(client, 50));
    });
    EXPECT_EQ(printed, "Ignored unexpected response D7\n");
    EXPECT_TRUE(out.untouched());

    // And the handle answers normally again.
    hub.reply_to(CMD_GET_DEVICE_INFO, hub_frame(CMD_GET_DEVICE_INFO, device_record(5)));
    GuardedRecord next;
    EXPECT_TRUE(qelta_get_device_info(client, &next.info)) << last_error();
    EXPECT_EQ(next.record(), device_record(5));
    EXPECT_TRUE(next.guard_intact());
}

TEST_F(Recovery, UnansweredSetTimesOutAndForgetsEveryPendingRequest) {
    ASSERT_TRUE(qelta_send_heartbeat(client));
    const Stopwatch watch;
    EXPECT_FALSE(qelta_start_stop_stream(client, 1));
    EXPECT_GE(watch.elapsed_ms(), kTimeout - 100);
    EXPECT_LT(watch.elapsed_ms(), kTimeout + 2000);
    EXPECT_EQ(last_error(), "timeout: no response to command 14 within 3000 ms");
    EXPECT_EQ(pending_total(), 0);

    hub.send(join({ack(CMD_START_STOP_STREAM, {0x06}), hub_frame(CMD_HEARTBEAT)}));
    const std::string printed = printed_by([&] { EXPECT_TRUE(qelta_poll(client, 100)); });
    EXPECT_EQ(printed, "Ignored unexpected response 14\nIgnored unexpected response CA\n");

    hub.reply_to(CMD_START_STOP_STREAM, ack(CMD_START_STOP_STREAM, {0x06}));
    const Stopwatch next;
    EXPECT_TRUE(qelta_start_stop_stream(client, 0)) << last_error();
    EXPECT_LT(next.elapsed_ms(), 1000);
}

// A signal (Ctrl-C in an application) ends the wait of a call the hub has not answered. The call
// takes its request off the pending counts, so the next call neither waits for that response
// nor fails naming it; the response that comes late is dropped as unexpected.
TEST_F(Recovery, InterruptedWaitLeavesNoRequestOfItsOwnPending) {
    struct sigaction interrupt {};
    interrupt.sa_handler = [](int) {};
    struct sigaction previous {};
    ASSERT_EQ(::sigaction(SIGUSR1, &interrupt, &previous), 0); // no SA_RESTART
    const pthread_t caller = ::pthread_self();
    std::thread signaller([caller] {
        std::this_thread::sleep_for(200ms);
        ::pthread_kill(caller, SIGUSR1);
    });
    GuardedRecord out;
    const Stopwatch watch;
    EXPECT_FALSE(qelta_get_device_info(client, &out.info));
    signaller.join();
    ::sigaction(SIGUSR1, &previous, nullptr);
    EXPECT_LT(watch.elapsed_ms(), kTimeout - 500) << "the signal, not the timeout, ended the wait";
    EXPECT_NE(last_error().find(std::strerror(EINTR)), std::string::npos) << last_error();
    EXPECT_EQ(pending_total(), 0);
    EXPECT_TRUE(out.untouched());

    hub.send(hub_frame(CMD_GET_DEVICE_INFO, device_record()));
    hub.reply_to(CMD_JUMP_TO_BOOTLOADER, ack(CMD_JUMP_TO_BOOTLOADER, {0x06}));
    const Stopwatch next;
    const std::string printed =
        printed_by([&] { EXPECT_TRUE(qelta_jump_to_bootloader(client)) << last_error(); });
    EXPECT_LT(next.elapsed_ms(), 1000);
    EXPECT_EQ(printed, "Ignored unexpected response D7\n");
    EXPECT_TRUE(out.untouched());
}

TEST_F(Recovery, TimeoutHoldsWhileUnrelatedFramesKeepArriving) {
    // A steady trickle of frames nobody awaits must not stretch the wait without end.
    std::atomic<bool> done{false};
    std::thread trickle([&] {
        while (!done) {
            hub.send(hub_frame(0x20));
            std::this_thread::sleep_for(20ms);
        }
    });
    const Stopwatch watch;
    std::string printed;
    printed = printed_by([&] { EXPECT_FALSE(qelta_jump_to_bootloader(client)); });
    const long long took = watch.elapsed_ms();
    done = true;
    trickle.join();
    EXPECT_LT(took, kTimeout + 2000);
    EXPECT_EQ(last_error(), "timeout: no response to command F4 within 3000 ms");
    EXPECT_NE(printed.find("Ignored unexpected response 20\n"), std::string::npos);
}

TEST_F(Recovery, ResetConnectionFailsCallsWithoutKillingTheProcess) {
    hub.reset_connection();
    // The reset must have reached the client's socket before the next send; the hub may take
    // a moment to let go of its end.
    ASSERT_TRUE(bytes_arrive());
    GuardedRecord out;
    std::string printed = printed_by([&] {
        EXPECT_FALSE(qelta_start_stop_stream(client, 1));
        EXPECT_EQ(last_error(), "(unspecific)");
        // A second send on the dead connection is the one that would raise SIGPIPE.
        EXPECT_FALSE(qelta_get_device_info(client, &out.info));
        EXPECT_EQ(last_error(), "(unspecific)");
        EXPECT_FALSE(qelta_send_heartbeat(client));
        EXPECT_EQ(last_error(), "(unspecific)");
    });
    EXPECT_EQ(printed.rfind("Error: send: ", 0), 0U) << printed;
    EXPECT_EQ(std::count(printed.begin(), printed.end(), '\n'), 3) << printed;
    EXPECT_TRUE(out.untouched());
    EXPECT_EQ(pending_total(), 0);
}

TEST_F(Recovery, ResetDuringAWaitReportsTheReceiveFailure) {
    hub.reply_to(CMD_GET_DEVICE_INFO, Reply{{}, 0, 0ms, Then::reset});
    GuardedRecord out;
    EXPECT_FALSE(qelta_get_device_info(client, &out.info));
    EXPECT_EQ(last_error(), std::string("recv: ") + std::strerror(ECONNRESET));
    EXPECT_TRUE(out.untouched());
}

TEST_F(Recovery, TimeoutNamesTheRequestStillUnanswered) {
    // The device information comes, the earlier heartbeat's response never does: the text must
    // name the heartbeat, not the command that was answered.
    ASSERT_TRUE(qelta_send_heartbeat(client));
    hub.reply_to(CMD_GET_DEVICE_INFO, hub_frame(CMD_GET_DEVICE_INFO, device_record()));
    GuardedRecord out;
    EXPECT_FALSE(qelta_get_device_info(client, &out.info));
    EXPECT_EQ(last_error(), "timeout: no response to command CA within 3000 ms");
    // The record arrived, but the call failed: the caller's structure is not written.
    EXPECT_TRUE(out.untouched());
    EXPECT_EQ(pending_total(), 0);
}

TEST_F(Recovery, LateSensorInfoAfterATimeoutStaysOutOfASmallerStructure) {
    SensorInfo first;
    std::memset(&first, 0xCD, sizeof first);
    EXPECT_FALSE(qelta_get_sensor_info(client, &first));
    EXPECT_EQ(last_error(), "timeout: no response to command D8 within 3000 ms");

    // The sensor information arrives just before the loss statistics the next call asks for.
    hub.reply_to(pelkqelta::CMD_GET_LOSS_STATS,
                 join({hub_frame(pelkqelta::CMD_GET_SENSOR_INFO, {0x0A, 0x04, 0x08, 0x01}),
                       hub_frame(pelkqelta::CMD_GET_LOSS_STATS, {0x08, 0x0A})}));
    struct {
        LossStats stats;
        uint8_t guard[sizeof(SensorInfo)];
    } target;
    std::memset(&target, 0xAB, sizeof target);
    const std::string printed = printed_by(
        [&] { EXPECT_TRUE(qelta_get_loss_stats(client, &target.stats)) << last_error(); });
    EXPECT_EQ(printed, "Ignored unexpected response D8\n");
    EXPECT_EQ(target.stats.f1, 10U);
    for (const uint8_t byte : target.guard)
        ASSERT_EQ(byte, 0xAB);
    const auto* bytes = reinterpret_cast<const uint8_t*>(&first);
    for (size_t i = 0; i < sizeof first; ++i)
        ASSERT_EQ(bytes[i], 0xCD) << "byte " << i;
}
