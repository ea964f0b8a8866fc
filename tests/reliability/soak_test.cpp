// Long runs against the hub simulator as a separate process: one client for a bounded time
// mixing every get and set with streaming on four streams and heartbeats, and sixteen clients
// on sixteen threads doing the same at once. The simulator sends a fixed number of samples per
// stream after each start, so every round must end with exactly that many more, each with the
// value of the simulator's signal at its place in the stream.
//
//   reliability_soak_test --soak-seconds=600    (or PELK_SOAK_SECONDS=600; default 60)
#include "pelkqelta.h"
#include "sample_signal.h"
#include "stream_check.h"
#include "support/counting_allocator.h"
#include "support/hub_process.h"
#include "support/scripted_hub.h"

#include <array>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <gtest/gtest.h>
#include <string>
#include <thread>
#include <vector>

using namespace pelkqelta::test;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

// main sets this before any test runs, first from the environment variable and then from the
// option, so the option wins when both are given.
int soak_seconds = 60;

struct StreamName {
    int kind;
    int index;
};
// The kinds cover all three sample sizes: 4 bytes for kind 1, 16 for kind 4 and 8 for kinds 0 and
// 6.
constexpr std::array<StreamName, 4> kStreams = {{{0, 0}, {1, 0}, {4, 3}, {6, 2}}};

// Every sample of a stream is checked against the simulator's signal, in arrival order; the
// simulator's timestamps start at 0 and run on across starts.
using pelkqelta::test::hub::StreamCheck;

// `rate` and `per_start` must be the values given to each SoakClient, which derives its expected
// signal and its round targets from them. A stream is passed as kind:index, so {4, 3} becomes
// "4:3".
std::vector<std::string> simulator_arguments(uint32_t rate, uint32_t per_start) {
    std::vector<std::string> arguments = {"--rate",
                                          std::to_string(rate),
                                          "--packet-samples",
                                          "100",
                                          "--samples",
                                          std::to_string(per_start),
                                          "--sensor-entry-every",
                                          "20",
                                          "--record-list-every",
                                          "30"};
    for (const StreamName& stream : kStreams) {
        arguments.push_back("--stream");
        arguments.push_back(std::to_string(stream.kind) + ":" + std::to_string(stream.index));
    }
    return arguments;
}

// `calls` counts what goes through SoakClient::call, heartbeats included, but not open,
// registration or close. The packet and sample totals are filled in only when run reaches its end,
// so they stay 0 after a fatal failure.
struct Traffic {
    uint64_t calls = 0;
    uint64_t heartbeats = 0;
    uint64_t rounds = 0;
    uint64_t packets = 0;
    uint64_t samples = 0;
    uint64_t sample_bytes = 0;
};

// One client's work: rounds of start, requests until every stream has its samples, stop.
// Runs `rounds` rounds, or until `until` when rounds is 0. `shared_hub` says that other clients
// change the hub's state too, so a get need not return this client's last set.
class SoakClient {
  public:
    // A failed open is only stored here, because gtest's fatal assertions cannot be used in a
    // constructor; run reports the null client.
    SoakClient(const char* host, uint32_t rate, uint32_t samples_per_start, bool shared_hub)
        : per_start(samples_per_start), shared(shared_hub) {
        checks.reserve(kStreams.size());
        client = qelta_open(host);
        for (const StreamName& stream : kStreams)
            checks.emplace_back(stream.kind, stream.index, rate);
    }
    // The body runs before the members are destroyed, so the client is closed while the checks its
    // callbacks point to still exist.
    ~SoakClient() { qelta_close(client); }
    SoakClient(const SoakClient&) = delete;
    SoakClient& operator=(const SoakClient&) = delete;

    // `until` is looked at only between rounds, so a round that has begun is finished even when
    // the time is up. A failed ASSERT leaves this function only; the caller carries on and has to
    // notice from the traffic.
    void run(uint64_t rounds, Clock::time_point until, const std::function<void()>& after_round) {
        ASSERT_NE(client, nullptr) << qelta_getlasterror();
        for (StreamCheck& check : checks)
            ASSERT_TRUE(check.register_on(client)) << qelta_getlasterror();
        Clock::time_point last_heartbeat = Clock::now();
        size_t next_operation = 0;
        while (rounds != 0 ? traffic.rounds < rounds : Clock::now() < until) {
            // Targets are cumulative, since the checks are never reset: with 10000 samples per
            // start, the third round waits for 30000.
            const uint64_t target = (traffic.rounds + 1) * per_start;
            ASSERT_TRUE(call(qelta_start_stop_stream(client, 1)));
            // A stream that stalls ends the test with the number of the round instead of looping
            // forever.
            const Clock::time_point give_up = Clock::now() + 30s;
            while (!all_reached(target)) {
                ASSERT_LT(Clock::now(), give_up) << "round " << traffic.rounds + 1;
                // The step number runs on across rounds, so even rounds too short for a full cycle
                // of operations get to all of them in time.
                operate(next_operation++);
                // Heartbeats go out between operations on the same thread, so the real gap is 100
                // ms plus whatever the current operation takes.
                if (Clock::now() - last_heartbeat > 100ms) {
                    ASSERT_TRUE(call(qelta_send_heartbeat(client)));
                    ++traffic.heartbeats;
                    last_heartbeat = Clock::now();
                }
            }
            ASSERT_TRUE(call(qelta_start_stop_stream(client, 0)));
            ++traffic.rounds;
            // all_reached accepts more than the target; this exact comparison after the stop is
            // what catches surplus samples.
            for (const StreamCheck& check : checks) {
                ASSERT_EQ(check.samples, target) << "stream " << check.kind << ":" << check.index;
            }
            // The hook sees the client with its streams stopped and the round already counted. An
            // empty std::function must be skipped, as calling it would throw.
            if (after_round) after_round();
        }
        // These are non-fatal checks, so the totals are still collected when a sample had the
        // wrong value.
        for (const StreamCheck& check : checks) {
            EXPECT_EQ(check.mismatches, 0U) << "stream " << check.kind << ":" << check.index;
            traffic.packets += check.packets;
            traffic.samples += check.samples;
            traffic.sample_bytes += check.samples * pelkqelta::hub::bytes_per_sample(check.kind);
        }
    }

    Traffic traffic;

  private:
    // Records a failure with its error text at once, before another call can replace that text.
    // The result is returned so that run can stop on it; operate ignores it and carries on.
    bool call(bool ok) {
        ++traffic.calls;
        EXPECT_TRUE(ok) << qelta_getlasterror();
        return ok;
    }

    // The slowest stream decides: one that is already past the target does not end the round.
    bool all_reached(uint64_t target) const {
        for (const StreamCheck& check : checks) {
            if (check.samples < target) return false;
        }
        return true;
    }

    // Every get and set in turn, and a short poll.
    void operate(size_t step) {
        // Steps 0 to 7 of each twelve are requests and 8 to 11 are polls, so step 20 polls and
        // step 24 starts over with the device info.
        switch (step % 12) {
        case 0: {
            DeviceInfo info{};
            call(qelta_get_device_info(client, &info));
            break;
        }
        case 1: {
            Config config{};
            // Only the low byte fits: step 301 stores 45. The text in f6 carries the whole number,
            // so a stale config from 256 steps earlier is still told apart.
            config.f1 = static_cast<uint8_t>(step);
            config.f3 = 0.5F;
            std::snprintf(config.f6, sizeof config.f6, "soak %zu", step);
            call(qelta_set_config(client, &config));
            Config back{};
            call(qelta_get_config(client, &back));
            if (!shared) {
                EXPECT_EQ(back.f1, config.f1);
                EXPECT_STREQ(back.f6, config.f6);
            }
            break;
        }
        case 2: {
            DspParameters parameters{};
            // Reading first means that the fields not touched below go back as the hub reported
            // them. The count is set to 2 so that entries[1] is part of what is sent; the
            // filterblock case does the same with three entries.
            call(qelta_get_dsp_parameters(client, &parameters));
            parameters.entries_count = 2;
            parameters.entries[1].f4 = static_cast<uint32_t>(step);
            call(qelta_set_dsp_parameters(client, &parameters));
            break;
        }
        case 3: {
            FilterblockSettings settings{};
            call(qelta_get_filterblock_settings(client, &settings));
            settings.entries_count = 3;
            settings.entries[2].f6 = static_cast<uint32_t>(step);
            call(qelta_set_filterblock_settings(client, &settings));
            break;
        }
        case 4: {
            // The streams already streamed, so the selection changes nothing that arrives.
            ChannelSelection selection{};
            selection.entries_count = kStreams.size();
            for (size_t i = 0; i < kStreams.size(); ++i) {
                // Channels are numbered from 0 as kind * 4 + index, so {4, 3} is 19 and {6, 2} is
                // 26.
                selection.entries[i].f1 =
                    static_cast<uint8_t>(kStreams[i].kind * 4 + kStreams[i].index);
                selection.entries[i].f2 = true;
            }
            call(qelta_select_channels(client, &selection));
            break;
        }
        case 5: {
            SensorControl control{};
            control.f1 = 1;
            // `which_choice` has to agree with the member written below it: 3 goes with f3.
            control.which_choice = 3;
            control.choice.f3 = static_cast<uint8_t>(step);
            call(qelta_sensor_control(client, &control));
            break;
        }
        case 6: {
            LossStats stats{};
            call(qelta_get_loss_stats(client, &stats));
            break;
        }
        case 7: {
            SensorInfo info{};
            call(qelta_get_sensor_info(client, &info));
            break;
        }
        default:
            call(qelta_poll(client, 2));
            break;
        }
    }

    TavroClient* client = nullptr;
    // Reserved in the constructor: the callbacks hold the checks' addresses.
    std::vector<StreamCheck> checks;
    // Must equal the simulator's --samples. If it were larger, a round would run into the 30 s
    // limit; if smaller, the exact comparison after the stop would fail.
    uint64_t per_start;
    bool shared;
};

void print_traffic(const char* what, const Traffic& t, Clock::duration elapsed) {
    std::printf("%s: %.1f s, %llu rounds, %llu calls (%llu heartbeats), %llu sample packets, "
                "%llu samples, %.1f MB of samples\n",
                what, std::chrono::duration<double>(elapsed).count(),
                static_cast<unsigned long long>(t.rounds), static_cast<unsigned long long>(t.calls),
                static_cast<unsigned long long>(t.heartbeats),
                static_cast<unsigned long long>(t.packets),
                static_cast<unsigned long long>(t.samples), t.sample_bytes / 1e6);
}

} // namespace

TEST(Soak, OneClientMixesEveryCallWithStreaming) {
    constexpr uint32_t kRate = 50000;
    constexpr uint32_t kPerStart = 10000;
    HubProcess simulator(simulator_arguments(kRate, kPerStart));
    // Both baselines are taken with the simulator already running, and compared before it is
    // stopped, so whatever HubProcess holds itself cancels out.
    const size_t descriptors = open_descriptor_count();
    const long blocks = pelkqelta::test::allocations::live_on_this_thread();
    long blocks_after_first_round = 0;
    long blocks_at_end = 0;
    Traffic traffic;
    const Clock::time_point start = Clock::now();
    {
        SoakClient soak(simulator.host(), kRate, kPerStart, false);
        soak.run(0, start + std::chrono::seconds(soak_seconds), [&] {
            // Opening, registering and the first use of each call may allocate blocks that the
            // client keeps, so the state after round one is the reference, not the state before
            // the open.
            if (soak.traffic.rounds == 1)
                blocks_after_first_round = pelkqelta::test::allocations::live_on_this_thread();
        });
        // Copied out because the client is destroyed at the end of this scope, which lets the
        // checks below measure what is left after the close.
        traffic = soak.traffic;
        // Nothing accumulates from round to round.
        blocks_at_end = pelkqelta::test::allocations::live_on_this_thread();
        EXPECT_EQ(blocks_at_end, blocks_after_first_round);
    }
    const Clock::duration elapsed = Clock::now() - start;
    EXPECT_EQ(pelkqelta::test::allocations::live_on_this_thread(), blocks);
    EXPECT_EQ(open_descriptor_count(), descriptors);
    EXPECT_EQ(simulator.stop(SIGTERM).status, 0);
    print_traffic("soak", traffic, elapsed);
    std::printf("descriptors %zu before, %zu after; live blocks %ld before, %ld after the first "
                "round, %ld at the end, %ld after close%s\n",
                descriptors, open_descriptor_count(), blocks, blocks_after_first_round,
                blocks_at_end, pelkqelta::test::allocations::live_on_this_thread(),
                pelkqelta::test::allocations::counted() ? "" : " (not counted here)");
}

TEST(Soak, SixteenClientsOnSixteenThreadsAgainstOneSimulator) {
    constexpr uint32_t kRate = 20000;
    constexpr uint32_t kPerStart = 2000;
    constexpr int kClients = 16;
    constexpr uint64_t kRounds = 8;
    HubProcess simulator(simulator_arguments(kRate, kPerStart));
    const size_t descriptors = open_descriptor_count();
    // Sized before the threads start, so each one writes its own element without a lock and the
    // vector never moves.
    std::vector<Traffic> traffic(kClients);
    std::vector<std::thread> threads;
    const Clock::time_point start = Clock::now();
    for (int i = 0; i < kClients; ++i) {
        // `i` is captured by value because the loop changes it while the threads run; everything
        // else is shared by reference and outlives the joins.
        threads.emplace_back([&, i] {
            SoakClient soak(simulator.host(), kRate, kPerStart, true);
            // With a round count given, the time limit is ignored, and nullptr becomes an empty
            // hook.
            soak.run(kRounds, Clock::time_point::max(), nullptr);
            traffic[static_cast<size_t>(i)] = soak.traffic;
        });
    }
    for (std::thread& thread : threads)
        thread.join();
    const Clock::duration elapsed = Clock::now() - start;
    Traffic total;
    for (const Traffic& t : traffic) {
        // A client that left run early shows up here with too few rounds.
        EXPECT_EQ(t.rounds, kRounds);
        // Each client gets the full streams for its own starts: 8 rounds of 2000 samples on 4
        // streams make 64000.
        EXPECT_EQ(t.samples, kRounds * kPerStart * kStreams.size());
        total.rounds += t.rounds;
        total.calls += t.calls;
        total.heartbeats += t.heartbeats;
        total.packets += t.packets;
        total.samples += t.samples;
        total.sample_bytes += t.sample_bytes;
    }
    // No call failed, so nothing wrote the shared error text.
    EXPECT_STREQ(qelta_getlasterror(), "");
    EXPECT_EQ(open_descriptor_count(), descriptors);
    EXPECT_EQ(simulator.stop(SIGTERM).status, 0);
    print_traffic("16 clients", total, elapsed);
}

// The test has its own main to take the soak option out of the arguments before gtest parses them.
int main(int argc, char** argv) {
    if (const char* seconds = std::getenv("PELK_SOAK_SECONDS")) soak_seconds = std::atoi(seconds);
    std::vector<char*> rest;
    for (int i = 0; i < argc; ++i) {
        constexpr const char* kOption = "--soak-seconds=";
        if (std::strncmp(argv[i], kOption, std::strlen(kOption)) == 0) {
            soak_seconds = std::atoi(argv[i] + std::strlen(kOption));
        } else {
            rest.push_back(argv[i]);
        }
    }
    // Taken before the null pointer is added, so the count covers real arguments only.
    int count = static_cast<int>(rest.size());
    rest.push_back(nullptr); // argv ends with a null pointer, and gtest moves it along
    ::testing::InitGoogleTest(&count, rest.data());
    return RUN_ALL_TESTS();
}
