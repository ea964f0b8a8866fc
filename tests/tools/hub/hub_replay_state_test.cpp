// qelta-hub --replay as a hub built from the recording: what a client sets is what every client
// then reads; the channel selection picks which recorded streams are sent, started and stopped on
// command; a recording without a start command still streams after an accepted start.
#include "link/commands.h"
#include "open_handle.h"
#include "pelkqelta.h"
#include "replay_fixtures.h"
#include "support/hub_process.h"

#include <cstdio>
#include <cstring>
#include <gtest/gtest.h>
#include <string>

using namespace pelkqelta::test::replay;
using pelkqelta::test::hub_frame;
using pelkqelta::test::HubProcess;
using pelkqelta::test::join;
using pelkqelta::test::rtp_packet;
using pelkqelta::test::hub::Handle;

namespace {

// Streamed behind the assertions below. gtest evaluates what is streamed just when an assertion
// fails, so the text is read after the failed library call and not before it.
std::string last_error() {
    return qelta_getlasterror();
}

// Ten packets each of streams 0:0 (SSRC 1) and 2:0 (SSRC 9), 5 ms apart, from `first` on; both
// of 8-byte samples.
void packets_of_two_streams(Events& events, uint64_t first) {
    for (int k = 0; k < 10; ++k) {
        // Both frames go into one event, so the two streams share each recorded time: k = 0 at
        // `first`, k = 9 at `first` + 45 ms.
        events.push_back(
            {Direction::from_hub, first + 5 * kMs * static_cast<uint64_t>(k),
             join(
                 {hub_frame(pelkqelta::NOTE_SAMPLES, rtp_packet(k, k, 1, samples_for(1, k, 8))),
                  hub_frame(pelkqelta::NOTE_SAMPLES, rtp_packet(k, k, 9, samples_for(9, k, 8)))})});
    }
}

// Value-initialised, so the entries past the first stay zero. The slots used below are 8 for
// stream 2:0 (SSRC 9) and 0 for stream 0:0 (SSRC 1), so the slot is one less than the SSRC.
ChannelSelection selecting(int slot) {
    ChannelSelection selection{};
    selection.entries_count = 1;
    selection.entries[0].f1 = static_cast<uint8_t>(slot);
    selection.entries[0].f2 = true;
    return selection;
}

} // namespace

TEST(HubReplayState, WhatAClientSetsIsWhatEveryClientThenReads) {
    Events events;
    exchange(events, kStart, request(pelkqelta::CMD_GET_CONFIG),
             hub_frame(pelkqelta::CMD_GET_CONFIG, encoded_config(7, "recorded")));
    const std::string path = temporary_path(".pcapng");
    write_capture(path, events);
    HubProcess hub("127.150.10.1", {"--replay", path});
    {
        Handle handle(hub.host());
        Config config{};
        ASSERT_TRUE(qelta_get_config(handle.client, &config)) << last_error();
        EXPECT_EQ(config.f1, 7U);
        // Differs from the recorded 7, so a hub that merely repeated the recorded reply would be
        // caught by the next read.
        config.f1 = 9;
        std::strcpy(config.f6, "set by a client");
        ASSERT_TRUE(qelta_set_config(handle.client, &config)) << last_error();
        // A fresh zeroed structure: the values checked below can come from this read alone, not
        // from what was just set.
        Config again{};
        ASSERT_TRUE(qelta_get_config(handle.client, &again)) << last_error();
        EXPECT_EQ(again.f1, 9U);
        EXPECT_STREQ(again.f6, "set by a client");
    }
    Handle other(hub.host());
    Config seen{};
    ASSERT_TRUE(qelta_get_config(other.client, &seen)) << last_error();
    EXPECT_EQ(seen.f1, 9U) << "settings belong to the hub, not to one connection";
    std::remove(path.c_str());
}

TEST(HubReplayState, TheSelectionPicksTheRecordedStreamsStartedAndStoppedOnCommand) {
    Events events;
    // The packets begin 5 ms after this recorded start, which ties them to the start command in
    // the replay.
    exchange(events, kStart, request(pelkqelta::CMD_START_STOP_STREAM, {0x01}),
             hub_frame(pelkqelta::CMD_START_STOP_STREAM, {0x06}));
    packets_of_two_streams(events, kStart + 5 * kMs);
    const std::string path = temporary_path(".pcapng");
    write_capture(path, events);
    // Looping is needed because one pass holds ten packets per stream, while each round below
    // waits for fifteen and the second round starts the stream again.
    HubProcess hub("127.150.10.2", {"--replay", path, "--replay-loop"});
    Handle handle(hub.host());
    Collected s00, s20;
    // Both streams get a callback although one is selected at a time. Without it, packets of the
    // unselected stream would arrive unnoticed.
    ASSERT_TRUE(qelta_set_sample_callback(handle.client, 0, 0, &Collected::receive, &s00));
    ASSERT_TRUE(qelta_set_sample_callback(handle.client, 2, 0, &Collected::receive, &s20));

    struct Round {
        int slot;            // the one stream selected
        Collected& wanted;   // its packets
        Collected& unwanted; // the other stream's
    };
    // The second round swaps the roles. By then s20 already holds packets from the first, so the
    // checks compare with counts taken before the start, not with zero.
    const Round rounds[] = {{8, s20, s00}, {0, s00, s20}};
    for (const Round& round : rounds) {
        SCOPED_TRACE("slot " + std::to_string(round.slot));
        const ChannelSelection selection = selecting(round.slot);
        ASSERT_TRUE(qelta_select_channels(handle.client, &selection)) << last_error();
        const int unwanted_before = round.unwanted.packets;
        const int wanted_before = round.wanted.packets;
        ASSERT_TRUE(qelta_start_stop_stream(handle.client, 1)) << last_error();
        // Fifteen is more than the ten recorded, so this succeeds only once the loop has begun a
        // second pass.
        EXPECT_TRUE(poll_until(handle.client, [&] {
            return round.wanted.packets >= wanted_before + 15;
        })) << last_error();
        ASSERT_TRUE(qelta_start_stop_stream(handle.client, 0)) << last_error();
        // Takes in packets that were already on their way when the stop was accepted, before the
        // count is held fixed.
        ASSERT_TRUE(qelta_poll(handle.client, 20));
        EXPECT_EQ(round.unwanted.packets, unwanted_before);
        // Stopped: nothing more comes.
        const int stopped_at = round.wanted.packets;
        // A pass ends 50 ms after the recorded start, so a loop still running would have time to
        // deliver something within 150 ms.
        ASSERT_TRUE(qelta_poll(handle.client, 150));
        EXPECT_EQ(round.wanted.packets, stopped_at);
    }
    // What came of each stream are its recorded packets, in order.
    Bytes recorded_20;
    for (int k = 0; k < 10; ++k) {
        const Bytes samples = samples_for(9, k, 8);
        recorded_20.insert(recorded_20.end(), samples.begin(), samples.end());
    }
    // Guards the iterator range below: ten packets of one 8-byte sample are 80 bytes, and `begin()
    // + 80` must not run past what was received. The bytes after that belong to later passes.
    ASSERT_GE(s20.bytes.size(), recorded_20.size());
    EXPECT_EQ(Bytes(s20.bytes.begin(), s20.bytes.begin() + 80), recorded_20);
    std::remove(path.c_str());
}

TEST(HubReplayState, WithoutARecordedStartThePacketsStillComeAfterAnAcceptedStart) {
    // A capture begun while the hub streamed: sample packets only, no request at all.
    Events events;
    packets_of_two_streams(events, kStart);
    const std::string path = temporary_path(".pcapng");
    write_capture(path, events);
    HubProcess hub("127.150.10.3", {"--replay", path});
    Handle handle(hub.host());
    Collected s00, s20;
    ASSERT_TRUE(qelta_set_sample_callback(handle.client, 0, 0, &Collected::receive, &s00));
    ASSERT_TRUE(qelta_set_sample_callback(handle.client, 2, 0, &Collected::receive, &s20));
    ASSERT_TRUE(qelta_start_stop_stream(handle.client, 1)) << last_error();
    // The sum is awaited because the streams share one connection. The separate counts below then
    // show that neither made up for the other, as 12 and 8 would.
    EXPECT_TRUE(poll_until(handle.client, [&] { return s00.packets + s20.packets >= 20; }))
        << last_error();
    EXPECT_EQ(s00.packets, 10);
    EXPECT_EQ(s20.packets, 10);
    EXPECT_TRUE(qelta_start_stop_stream(handle.client, 0)) << last_error();
    std::remove(path.c_str());
}
