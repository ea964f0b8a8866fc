// Sixteen handles on sixteen threads, each with a hub of its own, every call answered with
// sample packets in front of the response, so that requests and streaming run at once on every
// thread. The library shares nothing between handles but the error text, which no call here
// writes: every call succeeds. Run under ThreadSanitizer in CI.
#include "link/commands.h"
#include "pelkqelta.h"
#include "stream_recorder.h"
#include "support/scripted_hub.h"

#include <array>
#include <atomic>
#include <chrono>
#include <gtest/gtest.h>
#include <memory>
#include <thread>
#include <vector>

using namespace pelkqelta::test;
using namespace pelkqelta;
using namespace std::chrono_literals;

namespace {

constexpr int kThreads = 16;
constexpr int kRounds = 60;
// The three streams each thread registers: (kind, index) and their SSRCs.
constexpr int kKinds[] = {0, 1, 4};
constexpr uint32_t kSsrcs[] = {1, 5, 17};

// Every reply carries one packet for each of the three streams, then the response.
Reply with_samples(uint8_t code, const Bytes& payload) {
    Bytes bytes;
    for (const uint32_t ssrc : kSsrcs) {
        const Bytes frame = tagged_samples_frame(ssrc, code, 16 * 4);
        bytes.insert(bytes.end(), frame.begin(), frame.end());
    }
    const Bytes response = hub_frame(code, payload);
    bytes.insert(bytes.end(), response.begin(), response.end());
    return Reply{bytes};
}

void script(ScriptedHub& hub) {
    const Bytes ack = {kAcknowledged};
    hub.reply_always(CMD_GET_DEVICE_INFO, with_samples(CMD_GET_DEVICE_INFO, Bytes(92, 0x11)));
    hub.reply_always(CMD_GET_CONFIG, with_samples(CMD_GET_CONFIG, {0x08, 0x05}));
    hub.reply_always(CMD_GET_DSP_PARAMETERS, with_samples(CMD_GET_DSP_PARAMETERS, {}));
    hub.reply_always(CMD_GET_FILTERBLOCK_SETTINGS, with_samples(CMD_GET_FILTERBLOCK_SETTINGS, {}));
    hub.reply_always(CMD_GET_LOSS_STATS,
                     with_samples(CMD_GET_LOSS_STATS, {0x08, 0x01, 0x10, 0x02, 0x18, 0x03}));
    hub.reply_always(CMD_GET_SENSOR_INFO,
                     with_samples(CMD_GET_SENSOR_INFO, {0x0A, 0x04, 0x08, 0x01, 0x10, 0x02}));
    hub.reply_always(CMD_HEARTBEAT, with_samples(CMD_HEARTBEAT, {}));
    for (const uint8_t code : {CMD_SET_CONFIG, CMD_SET_DSP_PARAMETERS, CMD_SET_FILTERBLOCK_SETTINGS,
                               CMD_SELECT_CHANNELS, CMD_SENSOR_CONTROL, CMD_START_STOP_STREAM}) {
        hub.reply_always(code, with_samples(code, ack));
    }
}

// One thread's work; returns the number of calls made, all of which must succeed.
int run_client(ScriptedHub& hub, std::array<StreamRecord, 3>& records) {
    TavroClient* client = qelta_open(hub.host());
    EXPECT_NE(client, nullptr);
    if (client == nullptr) return 0;
    for (int stream = 0; stream < 3; ++stream) {
        EXPECT_TRUE(record_stream(client, kKinds[stream], 0, records[stream]));
    }
    int calls = 0;
    const auto check = [&](bool ok) {
        ++calls;
        EXPECT_TRUE(ok);
    };
    for (int round = 0; round < kRounds; ++round) {
        DeviceInfo device{};
        Config config{};
        DspParameters dsp{};
        FilterblockSettings blocks{};
        LossStats loss{};
        SensorInfo sensors{};
        const ChannelSelection channels{};
        const SensorControl control{};
        check(qelta_start_stop_stream(client, 1));
        check(qelta_get_device_info(client, &device));
        check(qelta_get_config(client, &config));
        check(qelta_set_config(client, &config));
        check(qelta_get_dsp_parameters(client, &dsp));
        check(qelta_set_dsp_parameters(client, &dsp));
        check(qelta_get_filterblock_settings(client, &blocks));
        check(qelta_set_filterblock_settings(client, &blocks));
        check(qelta_select_channels(client, &channels));
        check(qelta_sensor_control(client, &control));
        check(qelta_get_loss_stats(client, &loss));
        check(qelta_get_sensor_info(client, &sensors));
        check(qelta_send_heartbeat(client));
        check(qelta_poll(client, 0));
        EXPECT_EQ(config.f1, 5);
        EXPECT_EQ(loss.f3, 3U);
        EXPECT_EQ(sensors.entries_count, 1);
    }
    // The last heartbeat's response is still on its way.
    const uint32_t expected = static_cast<uint32_t>(kRounds) * 13;
    for (int i = 0; i < 300 && records[0].packets < expected; ++i)
        check(qelta_poll(client, 10));
    qelta_close(client);
    return calls;
}

} // namespace

TEST(Concurrency, SixteenHandlesOnSixteenThreads) {
    const size_t descriptors = open_descriptor_count();
    std::vector<std::unique_ptr<ScriptedHub>> hubs;
    for (int i = 0; i < kThreads; ++i) {
        hubs.push_back(std::make_unique<ScriptedHub>());
        script(*hubs.back());
    }
    std::vector<std::array<StreamRecord, 3>> records(kThreads);
    std::atomic<int> calls{0};
    std::vector<std::thread> threads;
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < kThreads; ++i) {
        threads.emplace_back([&, i] { calls += run_client(*hubs[i], records[i]); });
    }
    for (std::thread& thread : threads)
        thread.join();
    const auto elapsed = std::chrono::steady_clock::now() - start;

    // Thirteen of the fourteen calls of a round get an answer with three packets in front.
    const uint32_t packets = static_cast<uint32_t>(kRounds) * 13;
    uint64_t delivered = 0;
    for (int i = 0; i < kThreads; ++i) {
        for (int stream = 0; stream < 3; ++stream) {
            const StreamRecord& record = records[i][stream];
            EXPECT_EQ(record.packets, packets) << "thread " << i << " stream " << stream;
            EXPECT_EQ(record.damaged, 0U);
            delivered += record.samples;
        }
    }
    EXPECT_STREQ(qelta_getlasterror(), "");
    hubs.clear();
    EXPECT_EQ(open_descriptor_count(), descriptors);
    std::printf("%d threads: %d calls, %llu samples in %lld ms\n", kThreads, calls.load(),
                static_cast<unsigned long long>(delivered),
                static_cast<long long>(
                    std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count()));
}
