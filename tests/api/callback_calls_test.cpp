// Calls made from inside a sample callback: those that would receive on the same handle are
// refused, closing the handle is deferred to the end of the running call, and sending a
// heartbeat, registering and clearing keep working.
#include "api/paired_handle.h"
#include "link/commands.h"

#include <chrono>
#include <functional>
#include <gtest/gtest.h>
#include <string>

using namespace pelkqelta::test;
using pelkqelta::CMD_GET_CONFIG;
using pelkqelta::CMD_HEARTBEAT;
using pelkqelta::CMD_JUMP_TO_BOOTLOADER;

namespace {

using Call = std::function<bool(TavroClient*)>;

// What a callback does and what it saw, for one handle.
struct CallbackProbe {
    // Set before the handle receives anything, because the callback itself is given only the user
    // pointer, the data and a count.
    TavroClient* handle = nullptr;
    std::function<void(CallbackProbe&)> action; // run on the first delivery only
    int deliveries = 0;
    // Starts as true so that the test expecting a refusal fails if the action never ran.
    bool result = true;
    std::string error;
};

void probe_callback(void* user_data, const uint8_t*, uint32_t) {
    auto& probe = *static_cast<CallbackProbe*>(user_data);
    // The count goes up before the action runs, so a delivery nested in the action would count as
    // 2 and could not start it again. A probe without an action, like the second one in the last
    // test, only counts; calling an empty std::function would throw.
    if (++probe.deliveries == 1 && probe.action) probe.action(probe);
}

// Every export that receives, with output structures that must stay untouched when refused.
struct Outputs {
    Untouched<DeviceInfo> device;
    Untouched<SensorInfo> sensors;
    Untouched<Config> config;
    Untouched<DspParameters> dsp;
    Untouched<FilterblockSettings> blocks;
    Untouched<LossStats> losses;
    bool all_untouched() const {
        return device.still() && sensors.still() && config.still() && dsp.still() &&
               blocks.still() && losses.still();
    }
};

// The name goes into the trace, so a failure inside the loop tells which call it belongs to.
struct NamedCall {
    const char* name;
    Call call;
};

// The lambdas hold a reference to the caller's Outputs and not a copy, so that object must outlive
// the returned list.
std::vector<NamedCall> receiving_calls(Outputs& out) {
    // Static, so that lambdas without a capture can take the addresses and the inputs still exist
    // after this function returns. Value-initialised contents are enough, since the calls are to
    // be refused before they send anything.
    static const Config config{};
    static const DspParameters dsp{};
    static const FilterblockSettings blocks{};
    static const ChannelSelection selection{};
    static const SensorControl control{};
    return {
        {"get_device_info",
         [&](TavroClient* h) { return qelta_get_device_info(h, &out.device.value); }},
        {"get_sensor_info",
         [&](TavroClient* h) { return qelta_get_sensor_info(h, &out.sensors.value); }},
        {"get_config", [&](TavroClient* h) { return qelta_get_config(h, &out.config.value); }},
        {"set_config", [](TavroClient* h) { return qelta_set_config(h, &config); }},
        {"get_dsp_parameters",
         [&](TavroClient* h) { return qelta_get_dsp_parameters(h, &out.dsp.value); }},
        {"set_dsp_parameters", [](TavroClient* h) { return qelta_set_dsp_parameters(h, &dsp); }},
        {"get_filterblock_settings",
         [&](TavroClient* h) { return qelta_get_filterblock_settings(h, &out.blocks.value); }},
        {"set_filterblock_settings",
         [](TavroClient* h) { return qelta_set_filterblock_settings(h, &blocks); }},
        {"select_channels", [](TavroClient* h) { return qelta_select_channels(h, &selection); }},
        {"sensor_control", [](TavroClient* h) { return qelta_sensor_control(h, &control); }},
        {"jump_to_bootloader", [](TavroClient* h) { return qelta_jump_to_bootloader(h); }},
        {"start_stop_stream", [](TavroClient* h) { return qelta_start_stop_stream(h, 1); }},
        {"get_loss_stats",
         [&](TavroClient* h) { return qelta_get_loss_stats(h, &out.losses.value); }},
        {"poll 0", [](TavroClient* h) { return qelta_poll(h, 0); }},
        {"poll -1", [](TavroClient* h) { return qelta_poll(h, -1); }},
    };
}

} // namespace

TEST(CallbackCalls, ReceivingCallsOnTheSameHandleAreRefusedAndChangeNothing) {
    // One set of outputs serves the whole list, while the handle and the probe are new for each
    // call. After a stray write the check also fails for the calls that follow, so the first name
    // traced is the one to look at.
    Outputs out;
    for (const NamedCall& c : receiving_calls(out)) {
        SCOPED_TRACE(c.name);
        PairedHandle bed;
        CallbackProbe probe;
        probe.handle = bed.handle;
        probe.action = [&](CallbackProbe& p) {
            p.result = c.call(p.handle);
            // Read at once, still inside the callback, because the text is shared by all handles
            // and a later failure would replace it.
            p.error = qelta_getlasterror();
        };
        ASSERT_TRUE(qelta_set_sample_callback(bed.handle, 0, 0, probe_callback, &probe));
        // Both packets go out in one write, so the second is still waiting to be dispatched when
        // the first callback makes the refused call.
        bed.hub_sends(join({one_sample_frame(0), one_sample_frame(1)}));

        // The refusal fails only the inner call; the outer poll, which makes a single pass at -1,
        // still succeeds.
        EXPECT_TRUE(qelta_poll(bed.handle, -1)) << qelta_getlasterror();
        EXPECT_FALSE(probe.result);
        EXPECT_EQ(probe.error, "busy: called from a sample callback while the handle is receiving");
        // The running dispatch went on, nothing was sent and nothing waits.
        EXPECT_EQ(probe.deliveries, 2);
        EXPECT_TRUE(bed.client_sent().empty());
        EXPECT_EQ(bed.handle->channel.pending_total(), 0);
        EXPECT_TRUE(out.all_untouched());
        // Outside a callback the same handle receives as usual.
        bed.hub_sends(one_sample_frame(2));
        EXPECT_TRUE(qelta_poll(bed.handle, 0)) << qelta_getlasterror();
        // The action ran on delivery 1 only, so this packet is just counted: 2 + 1 = 3.
        EXPECT_EQ(probe.deliveries, 3);
    }
}

// The callback closes the handle on the first of two samples, under two polls, a get and an
// acknowledged command. The outer call must return false with a text that names the close, and
// nothing behind the first sample may take effect, neither the second sample nor a response.
TEST(CallbackCalls, CloseInsideACallbackEndsTheRunningCallAndFreesTheHandle) {
    Untouched<Config> config;
    const struct {
        const char* name;
        Bytes hub_sends; // written before the call, so it arrives in one receive
        Call call;
    } cases[] = {
        {"poll -1", join({one_sample_frame(0), one_sample_frame(1)}),
         [](TavroClient* h) { return qelta_poll(h, -1); }},
        {"poll 2000", join({one_sample_frame(0), one_sample_frame(1)}),
         [](TavroClient* h) { return qelta_poll(h, 2000); }},
        {"get_config, answered after the samples",
         join({one_sample_frame(0), one_sample_frame(1), hub_frame(CMD_GET_CONFIG, {0x08, 0x05})}),
         [&](TavroClient* h) { return qelta_get_config(h, &config.value); }},
        {"jump_to_bootloader, answered after the samples",
         join(
             {one_sample_frame(0), one_sample_frame(1), hub_frame(CMD_JUMP_TO_BOOTLOADER, {0x06})}),
         [](TavroClient* h) { return qelta_jump_to_bootloader(h); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        PairedHandle bed;
        CallbackProbe probe;
        probe.handle = bed.handle;
        // The outer call is still on the stack and using the handle, so the handle has to outlive
        // this line; it is gone once the outer call has returned.
        probe.action = [](CallbackProbe& p) { qelta_close(p.handle); };
        ASSERT_TRUE(qelta_set_sample_callback(bed.handle, 0, 0, probe_callback, &probe));
        bed.hub_sends(c.hub_sends);

        const auto start = std::chrono::steady_clock::now();
        EXPECT_FALSE(c.call(bed.handle));
        // The bound lies below the 2000 ms poll timeout, so a poll that slept on after the close
        // would fail here.
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(1000));
        // The handle is gone: the sanitizer builds catch any later use of it, or a leak.
        bed.forget_handle();
        // The text can still be read because it belongs to the library and not to the freed
        // handle.
        EXPECT_EQ(std::string(qelta_getlasterror()),
                  "closed: the handle was closed from a sample callback during this call");
        EXPECT_EQ(probe.deliveries, 1) << "no callback runs after the close";
        // The config response came in the same receive as the samples, yet it must not reach the
        // caller's structure.
        EXPECT_TRUE(config.still());
    }
}

// The callback of stream 0:0 sends a heartbeat, registers the second probe for 0:1 and clears
// itself, all while the poll is dispatching. The three frames of the chunk show that both
// registration changes hold from the next frame on.
TEST(CallbackCalls, HeartbeatRegisteringAndClearingWorkInsideACallback) {
    PairedHandle bed;
    CallbackProbe first, second;
    first.handle = second.handle = bed.handle;
    first.action = [&](CallbackProbe& p) {
        // The chain stops at the first call that fails, so the text saved below belongs to that
        // call. It matters only when the result is false, since a success does not clear an older
        // text.
        p.result = qelta_send_heartbeat(p.handle) &&
                   qelta_set_sample_callback(p.handle, 0, 1, probe_callback, &second) &&
                   qelta_clear_sample_callback(p.handle, 0, 0);
        p.error = qelta_getlasterror();
    };
    ASSERT_TRUE(qelta_set_sample_callback(bed.handle, 0, 0, probe_callback, &first));
    // Stream 0:0 twice (the second after its callback cleared itself), then stream 0:1 (SSRC 2).
    bed.hub_sends(join({one_sample_frame(0), one_sample_frame(1),
                        hub_frame(0x15, rtp_packet(0, 0, 2, Bytes(8, 0x22)))}));

    EXPECT_TRUE(qelta_poll(bed.handle, -1)) << qelta_getlasterror();
    EXPECT_TRUE(first.result) << first.error;
    // Sample 0 is counted and clears the registration, so sample 1 of the same stream finds no
    // callback and the count stays at 1.
    EXPECT_EQ(first.deliveries, 1);
    EXPECT_EQ(second.deliveries, 1);
    const Bytes sent = bed.client_sent();
    ASSERT_EQ(sent.size(), 7U) << "one header-only request";
    EXPECT_EQ(sent[3], CMD_HEARTBEAT);
    // Sending a heartbeat does not wait for its response, and the test never writes one, so it is
    // still pending after the poll.
    EXPECT_EQ(bed.handle->channel.pending_for(CMD_HEARTBEAT), 1);
}
