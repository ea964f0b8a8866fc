// Sessions through qelta-proxy against qelta-hub: the application gets what a direct session
// gets, and the capture decodes with tshark into exactly the frames that were exchanged.
#include "capture_check.h"
#include "library_sessions.h"
#include "pelkqelta.h"
#include "recorded_hubs.h"

#include <atomic>
#include <cstring>
#include <gtest/gtest.h>
#include <map>
#include <thread>

namespace pelkqelta::test::proxy {
namespace {

using pelkqelta::capture::read_capture;

// The direct session's text is the reference and the proxied one must equal it; the capture is
// then checked for what crossed the wire.
TEST(ProxySession, SettingsAsDirectAndCapturedFrameByFrame) {
    RecordedHubs hubs;
    const std::string direct = settings_session(hubs.direct());
    // Equal texts alone would also pass if both sessions failed alike, so the reference must first
    // be free of "false".
    EXPECT_EQ(direct.find("false"), std::string::npos) << direct;
    hubs.fresh_hub();
    EXPECT_EQ(settings_session(hubs.proxied()), direct);
    hubs.stop_proxy();

    const auto frames = expect_tshark_shows_the_capture(hubs.capture);
    std::vector<unsigned> requests, responses;
    // Splits the frames by direction, keeping capture order. A frame without a code enters as 0
    // instead of being skipped, so it still breaks the comparison of the lists below.
    for (const auto& frame : frames) {
        (frame.request == true ? requests : responses).push_back(frame.code.value_or(0));
        EXPECT_EQ(frame.crc_status, 1U);
        // The message after << is evaluated only when the expectation fails, so front() is reached
        // only with a non-empty list.
        EXPECT_TRUE(frame.experts.empty()) << frame.experts.front();
    }
    EXPECT_EQ(requests, kSettingsSessionCodes);
    // Every request but the heartbeat is answered before the next is sent; the heartbeat's
    // answer is taken in by the poll.
    EXPECT_EQ(responses, kSettingsSessionCodes);
    // The settings messages went through the Protocol Buffers dissector by name.
    std::map<std::string, int> messages;
    for (const auto& frame : frames)
        if (!frame.message.empty()) ++messages[frame.message];
    // A message type that never appeared reads as 0 here, because operator[] adds the missing key.
    EXPECT_EQ(messages["pelkwire.Config"], 3);
    EXPECT_EQ(messages["pelkwire.DspParameters"], 3);
    EXPECT_EQ(messages["pelkwire.FilterblockSettings"], 3);
    EXPECT_EQ(messages["pelkwire.ChannelSelection"], 1);
    EXPECT_EQ(messages["pelkwire.SensorControl"], 1);
    EXPECT_EQ(messages["pelkwire.SensorInfo"], 1);
    EXPECT_EQ(messages["pelkwire.LossStats"], 1);
}

TEST(ProxySession, StreamingSeveralStreamsAsDirect) {
    const std::vector<std::array<int, 2>> streams = {{0, 0}, {1, 0}, {4, 2}};
    RecordedHubs hubs(
        {"-s", "0:0", "-s", "1:0", "-s", "4:2", "--samples", "400", "-p", "20", "-r", "8000"});
    const std::string direct = streaming_session(hubs.direct(), streams, 400);
    // Shows that samples really arrived, since two empty sessions would also compare equal; only
    // the first 500 characters are printed on failure.
    EXPECT_NE(direct.find("stream 4:2 400 samples"), std::string::npos) << direct.substr(0, 500);
    hubs.fresh_hub();
    EXPECT_EQ(streaming_session(hubs.proxied(), streams, 400), direct);
    hubs.stop_proxy();

    // 20 packets of each stream, numbered on from 0, under SSRC kind * 4 + index + 1.
    std::map<uint32_t, std::vector<unsigned>> sequences;
    // 99999 lies above the 16-bit range of RTP sequence numbers, so a frame lacking one cannot
    // match an expected value.
    for (const auto& frame : expect_tshark_shows_the_capture(hubs.capture))
        if (frame.ssrc) sequences[*frame.ssrc].push_back(frame.rtp_sequence.value_or(99999));
    // 400 samples at 20 per packet give 20 packets, numbered 0 to 19; comparing whole vectors
    // catches a lost, repeated or reordered packet.
    std::vector<unsigned> expected(20);
    for (unsigned i = 0; i < 20; ++i)
        expected[i] = i;
    // The size is checked before the lookups below, which would insert an absent SSRC and hide
    // that it was missing. The keys are 0*4+0+1 = 1, 1*4+0+1 = 5 and 4*4+2+1 = 19.
    EXPECT_EQ(sequences.size(), 3U);
    EXPECT_EQ(sequences[1], expected);
    EXPECT_EQ(sequences[5], expected);
    EXPECT_EQ(sequences[19], expected);
}

TEST(ProxySession, SeveralApplicationsAtOnce) {
    RecordedHubs hubs;
    Config direct;
    {
        TavroClient* client = qelta_open(hubs.direct());
        ASSERT_NE(client, nullptr) << qelta_getlasterror();
        ASSERT_TRUE(qelta_get_config(client, &direct)) << qelta_getlasterror();
        qelta_close(client);
    }
    constexpr int kApplications = 6, kGets = 50;
    std::vector<std::thread> applications;
    // Atomic because all the application threads increment it; `direct` is only read once they
    // run.
    std::atomic<int> matching{0};
    for (int a = 0; a < kApplications; ++a) {
        applications.emplace_back([&] {
            TavroClient* client = qelta_open(hubs.proxied());
            // A thread that cannot connect adds nothing, so the total falls 50 short of 300 and
            // the test fails after the joins.
            if (client == nullptr) return;
            for (int i = 0; i < kGets; ++i) {
                Config config;
                if (qelta_get_config(client, &config) &&
                    std::memcmp(&config, &direct, sizeof config) == 0)
                    ++matching;
            }
            qelta_close(client);
        });
    }
    for (auto& application : applications)
        application.join();
    EXPECT_EQ(matching.load(), kApplications * kGets);
    hubs.stop_proxy();
    // One captured connection per application, however their traffic interleaved.
    EXPECT_EQ(read_capture(hubs.capture).size(), static_cast<size_t>(kApplications));
    const auto frames = expect_tshark_shows_the_capture(hubs.capture);
    // One request and one response per get: 2 * 6 * 50 = 600 frames.
    EXPECT_EQ(frames.size(), static_cast<size_t>(2 * kApplications * kGets));
}

struct FaultCase {
    const char* name;
    std::vector<std::string> options;
};

class ProxyFaults : public ::testing::TestWithParam<FaultCase> {};

// Neither session has to succeed: whatever text the direct one yields under the fault, the proxied
// one must yield too.
TEST_P(ProxyFaults, MisbehavingHubGivesTheSameResultsThroughTheProxy) {
    RecordedHubs hubs(GetParam().options);
    const std::string direct = short_session(hubs.direct());
    hubs.fresh_hub();
    EXPECT_EQ(short_session(hubs.proxied()), direct);
    hubs.stop_proxy();
    expect_tshark_shows_the_capture(hubs.capture);
}

// The last argument turns each name into the test's suffix, where GoogleTest accepts only letters,
// digits and underscores; hence "malformed_record_list" beside the option value "record-list".
INSTANTIATE_TEST_SUITE_P(
    Hubs, ProxyFaults,
    ::testing::Values(FaultCase{"refuse", {"--refuse"}}, FaultCase{"delay", {"--delay", "20"}},
                      FaultCase{"chunks", {"--chunk", "5", "--chunk-pause", "1"}},
                      FaultCase{"malformed_record_list", {"--malformed-note", "record-list"}},
                      FaultCase{"close_after", {"--close-after", "5"}}),
    [](const auto& test) { return std::string(test.param.name); });

} // namespace
} // namespace pelkqelta::test::proxy
