// The commands without a message: acknowledgements, device information and what a response
// that nobody awaits may change.
#include "requests_support.h"

using namespace pelkqelta::test;

namespace {

using Commands = ClientOnScriptedHub;

} // namespace

TEST_F(Commands, AcknowledgementVectors) {
    struct Case {
        Bytes payload;
        uint8_t start;
        bool accepted;
    };
    // Only the first payload byte decides: 0x06 accepts even with bytes behind it, while {0x00,
    // 0x06} is refused because its 0x06 comes second. An empty payload is a refusal too, not a
    // missing answer.
    const Case cases[] = {
        {{0x06}, 1, true},        {{0x15}, 1, false}, {{}, 0, false}, {{0x06, 0x00, 0x00}, 0, true},
        {{0x00, 0x06}, 1, false},
    };
    size_t sent = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.payload));
        hub.reply_to(CMD_START_STOP_STREAM, ack(CMD_START_STOP_STREAM, c.payload));
        EXPECT_EQ(qelta_start_stop_stream(client, c.start), c.accepted);
        if (!c.accepted) {
            EXPECT_EQ(last_error(), "(unspecific)");
        }
        // Requests add up over the cases on one connection, so the third case waits for a total of
        // three; this makes sure that back() is the current case's request.
        ASSERT_TRUE(hub.wait_for_requests(++sent));
        const Request request = hub.requests().back();
        EXPECT_EQ(request.code, CMD_START_STOP_STREAM);
        EXPECT_EQ(request.payload(), Bytes{c.start});
        // A refused request is settled as well: the answer takes it off the pending count whatever
        // its verdict.
        EXPECT_EQ(pending_total(), 0);
    }
}

TEST_F(Commands, BootloaderJumpIsAHeaderOnlyRequest) {
    hub.reply_to(CMD_JUMP_TO_BOOTLOADER, ack(CMD_JUMP_TO_BOOTLOADER, {0x06}));
    EXPECT_TRUE(qelta_jump_to_bootloader(client)) << last_error();
    ASSERT_TRUE(hub.wait_for_requests(1));
    EXPECT_EQ(hub.received(), (Bytes{0xAA, 0x01, 0x00, 0xF4, 0x00, 0x07, 0x0E}));
}

TEST_F(Commands, DeviceInfoNeedsExactly99Bytes) {
    struct Case {
        size_t payload;
        bool ok;
    };
    // The frame adds 7 bytes to the payload, so only 92 + 7 = 99 passes; 91 and 93 miss it by one
    // on either side.
    for (const Case& c :
         {Case{91, false}, Case{92, true}, Case{93, false}, Case{0, false}, Case{200, false}}) {
        SCOPED_TRACE(c.payload + 7);
        Bytes payload = device_record();
        // Resizing cuts the record or pads it with 0x77, so the longer payloads still begin with a
        // full record and only their length can be the reason for the refusal.
        payload.resize(c.payload, 0x77);
        hub.reply_to(CMD_GET_DEVICE_INFO, hub_frame(CMD_GET_DEVICE_INFO, payload));
        GuardedRecord out;
        EXPECT_EQ(qelta_get_device_info(client, &out.info), c.ok);
        EXPECT_TRUE(out.guard_intact());
        if (c.ok) {
            EXPECT_EQ(out.record(), device_record());
        } else {
            EXPECT_EQ(last_error(), "(unspecific)");
            EXPECT_TRUE(out.untouched());
        }
    }
}

TEST_F(Commands, SecondDeviceInfoResponseIsIgnored) {
    hub.reply_to(CMD_GET_DEVICE_INFO, join({hub_frame(CMD_GET_DEVICE_INFO, device_record(1)),
                                            hub_frame(CMD_GET_DEVICE_INFO, device_record(2))}));
    GuardedRecord out;
    // Both frames leave the hub as one reply, so the second may be read by the call itself or by
    // the poll after it; capturing the output of both catches the message either way.
    const std::string printed = printed_by([&] {
        EXPECT_TRUE(qelta_get_device_info(client, &out.info)) << last_error();
        EXPECT_TRUE(qelta_poll(client, 50));
    });
    EXPECT_EQ(printed, "Ignored unexpected response D7\n");
    EXPECT_EQ(out.record(), device_record(1));
    EXPECT_TRUE(out.guard_intact());
}

TEST_F(Commands, HeartbeatResponseDuringAWaitLeavesTheResultAlone) {
    struct Case {
        uint8_t ack_value;
        Bytes heartbeat_payload;
        bool accepted;
    };
    // In the first two cases the heartbeat carries the opposite of the acknowledgement, so a call
    // that took its result from the wrong response would return the wrong value.
    for (const Case& c :
         {Case{0x06, {0x15}, true}, Case{0x15, {0x06}, false}, Case{0x15, {}, false}}) {
        hub.reply_to(CMD_HEARTBEAT, hub_frame(CMD_HEARTBEAT, c.heartbeat_payload));
        // The 50 ms delay lets the heartbeat's response come first, while the call is already
        // waiting.
        hub.reply_to(CMD_JUMP_TO_BOOTLOADER,
                     Reply{ack(CMD_JUMP_TO_BOOTLOADER, {c.ack_value}), 0, 50ms});
        ASSERT_TRUE(qelta_send_heartbeat(client));
        EXPECT_EQ(qelta_jump_to_bootloader(client), c.accepted);
        EXPECT_EQ(pending_total(), 0);
    }
}

// A request left pending by an earlier failed call is answered during a call for another code:
// that response must change neither the running call's result nor any caller's structure.
TEST_F(Commands, ResponseOfAnEarlierCallDoesNotDecideTheRunningOne) {
    struct Case {
        uint8_t ack_value;
        uint8_t late_value;
    };
    for (const Case& c : {Case{0x15, 0x06}, Case{0x06, 0x15}}) {
        SCOPED_TRACE(int(c.ack_value));
        hub.reply_to(CMD_START_STOP_STREAM, bad_record_list());
        EXPECT_FALSE(qelta_start_stop_stream(client, 1));
        // The failed call no longer waits for its acknowledgement.
        ASSERT_EQ(pending_for(CMD_START_STOP_STREAM), 0);
        hub.reply_to(CMD_JUMP_TO_BOOTLOADER, join({ack(CMD_JUMP_TO_BOOTLOADER, {c.ack_value}),
                                                   ack(CMD_START_STOP_STREAM, {c.late_value})}));
        // No poll follows, so the message must appear before the call returns: it also dispatches
        // the frame that comes behind its own acknowledgement.
        const std::string printed =
            printed_by([&] { EXPECT_EQ(qelta_jump_to_bootloader(client), c.ack_value == 0x06); });
        EXPECT_EQ(printed, "Ignored unexpected response 14\n");
        EXPECT_EQ(pending_total(), 0);
    }
}

TEST_F(Commands, DeviceInfoOfAnEarlierCallIsNotStored) {
    // Stays in scope to the end of the test, so that a late write through the earlier caller's
    // pointer would show in the last check.
    GuardedRecord first;
    hub.reply_to(CMD_GET_DEVICE_INFO, bad_record_list());
    EXPECT_FALSE(qelta_get_device_info(client, &first.info));
    ASSERT_EQ(pending_for(CMD_GET_DEVICE_INFO), 0);
    // The failed call's response comes while an acknowledged command waits: it is dropped as
    // unexpected, and the earlier caller's record stays as it was.
    hub.reply_to(CMD_JUMP_TO_BOOTLOADER, join({ack(CMD_JUMP_TO_BOOTLOADER, {0x06}),
                                               hub_frame(CMD_GET_DEVICE_INFO, device_record(9))}));
    const std::string printed =
        printed_by([&] { EXPECT_TRUE(qelta_jump_to_bootloader(client)) << last_error(); });
    EXPECT_EQ(printed, "Ignored unexpected response D7\n");
    EXPECT_EQ(pending_total(), 0);
    EXPECT_TRUE(first.untouched());
}
