// What a packet tells of time, against the simulator: the RTP header the C interface leaves
// before every callback's samples, and the Session's timed blocks, gaps and segments.
#include "sample_signal.h"
#include "session_support.h"
#include "support/hub_process.h"

#include <chrono>
#include <cmath>
#include <cstdint>
#include <gtest/gtest.h>
#include <mutex>
#include <pelkqelta.h>
#include <pelkqelta/session.hpp>
#include <regex>
#include <string>
#include <vector>

using namespace pelkqelta;
using namespace std::chrono_literals;
using pelkqelta::test::HubProcess;
using pelkqelta::test::cpp::wait_until;

namespace {

// Six below the 16-bit limit: the packets carry 65530 to 65535 and the seventh carries 0, so every
// case passes through the wrap.
constexpr uint16_t kFirstSequence = 65530;
// 96 below 2^32. With 30 samples a packet, the fourth packet starts 90 samples in and holds the
// wrap between its own samples.
constexpr uint32_t kFirstTimestamp = 4294967200u; // wraps within the first few packets

// One run of the header test. The options go after the common ones on the command line, and the
// test also reads the value of -r from them.
struct HeaderCase {
    const char* name;
    int kind;
    std::vector<std::string> options;
};

// What the callback saw, packet by packet.
struct HeaderCheck {
    // Kind and rate must match what the simulator was started with, because check_header computes
    // the expected sample values from them.
    int kind = 0;
    uint32_t rate = 0;
    uint32_t packets = 0;
    uint32_t samples = 0;
    // Starts at the first value, not at "unknown", so a missed first packet is a fault as well.
    uint16_t next_sequence = kFirstSequence;
    uint32_t next_timestamp = kFirstTimestamp;
    std::vector<std::string> faults;
};

// Most significant byte first: FF FA gives 65530. At most four bytes fit; with more, the earliest
// would be shifted out.
uint32_t big_endian(const uint8_t* at, int bytes) {
    uint32_t value = 0;
    for (int i = 0; i < bytes; ++i)
        value = value << 8 | at[i];
    return value;
}

// Relies on twelve readable bytes in front of the samples. Faults are gathered as text and judged
// by the test after the run, so one bad packet does not end it.
void check_header(void* user_data, const uint8_t* samples, uint32_t count) {
    auto& check = *static_cast<HeaderCheck*>(user_data);
    const uint8_t* header = samples - 12;
    const auto sequence = static_cast<uint16_t>(big_endian(header + 2, 2));
    const uint32_t timestamp = big_endian(header + 4, 4);
    const std::string at = "packet " + std::to_string(check.packets) + ": ";
    // 0x80 is RTP version 2 with no padding, no extension and no contributing sources, the form
    // whose header is exactly twelve bytes.
    if (header[0] != 0x80) check.faults.push_back(at + "version byte " + std::to_string(header[0]));
    // The expected value depends on the kind alone: 1 for kind 0, 5 for kind 1, 17 for kind 4.
    if (big_endian(header + 8, 4) != static_cast<uint32_t>(check.kind * 4 + 1))
        check.faults.push_back(at + "SSRC " + std::to_string(big_endian(header + 8, 4)));
    if (sequence != check.next_sequence)
        check.faults.push_back(at + "sequence " + std::to_string(sequence));
    if (timestamp != check.next_timestamp)
        check.faults.push_back(at + "timestamp " + std::to_string(timestamp));
    // The samples after the header are the ones the header's timestamp names.
    const int words = words_per_sample(check.kind);
    // Only the first word of each sample is compared. It is copied out because a byte pointer
    // promises no alignment for a float, and the loop stops at the first mismatch so that a
    // shifted packet gives one fault instead of one per sample.
    for (uint32_t n = 0; n < count; ++n) {
        float value = 0;
        std::memcpy(&value, samples + static_cast<size_t>(n) * 4 * words, sizeof value);
        if (value != pelkqelta::hub::signal_value(check.kind, 0, timestamp + n, 0, check.rate)) {
            check.faults.push_back(at + "sample " + std::to_string(n));
            break;
        }
    }
    // Continues from what arrived, not from what was expected, so a single missing packet is
    // reported once and not again for each later one. After 65535 the sum is 65536, which the cast
    // turns into 0.
    check.next_sequence = static_cast<uint16_t>(sequence + 1);
    check.next_timestamp = timestamp + count;
    ++check.packets;
    check.samples += count;
}

class RtpHeaderCases : public testing::TestWithParam<HeaderCase> {};

// Frames whole, split into 5-byte pieces, many to a read, and of every sample size.
TEST_P(RtpHeaderCases, TheTwelveBytesBeforeTheSamplesAreThePacketsHeader) {
    const HeaderCase& c = GetParam();
    constexpr uint32_t kSamples = 600;
    std::vector<std::string> options = {"-s",
                                        std::to_string(c.kind) + ":0",
                                        "--samples",
                                        std::to_string(kSamples),
                                        "--first-sequence",
                                        std::to_string(kFirstSequence),
                                        "--first-timestamp",
                                        std::to_string(kFirstTimestamp)};
    options.insert(options.end(), c.options.begin(), c.options.end());
    uint32_t rate = 1000;
    // Stopping one short of the end guarantees that -r has a value after it; without -r the rate
    // stays 1000.
    for (size_t i = 0; i + 1 < c.options.size(); ++i)
        if (c.options[i] == "-r") rate = static_cast<uint32_t>(std::stoul(c.options[i + 1]));
    HubProcess simulator(options, "127.178");
    TavroClient* client = qelta_open(simulator.host());
    ASSERT_NE(client, nullptr) << qelta_getlasterror();
    HeaderCheck check;
    check.kind = c.kind;
    check.rate = rate;
    // Registered before streaming starts, since the check expects to see the very first packet.
    ASSERT_TRUE(qelta_set_sample_callback(client, c.kind, 0, check_header, &check));
    ASSERT_TRUE(qelta_start_stop_stream(client, 1));
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    // Ends on the full count or after ten seconds; a timeout then shows up as a wrong count below.
    while (check.samples < kSamples && std::chrono::steady_clock::now() < deadline)
        ASSERT_TRUE(qelta_poll(client, 20)) << qelta_getlasterror();
    qelta_close(client);
    EXPECT_EQ(check.samples, kSamples) << c.name;
    // The message is built only when the expectation fails, so front() is not called on an empty
    // list.
    EXPECT_TRUE(check.faults.empty()) << c.name << ": " << check.faults.front();
}

INSTANTIATE_TEST_SUITE_P(
    Paths, RtpHeaderCases,
    testing::Values(HeaderCase{"whole_frames", 0, {"-r", "6000", "-p", "30"}},
                    HeaderCase{"split_frames", 0, {"-r", "6000", "-p", "30", "--chunk", "5"}},
                    HeaderCase{"one_sample_packets", 1, {"-r", "20000", "-p", "1"}},
                    HeaderCase{"quad_samples", 4, {"-r", "6000", "-p", "7"}}),
    [](const testing::TestParamInfo<HeaderCase>& param_info) {
        // The name becomes part of the test's name, so it must be unique and hold only letters,
        // digits and underscores.
        return std::string(param_info.param.name);
    });

// The simulator's report of when a run's first sample was due.
struct DueReport {
    uint32_t timestamp = 0;
    // Seconds since the epoch in a double still resolve to well under a microsecond, far finer
    // than the two milliseconds tested.
    double system_s = 0;
    double rate = 0;
};

// Finds the reports of stream 0:0 in log order; a log without any gives an empty list.
std::vector<DueReport> due_reports(const std::string& log) {
    static const std::regex line(
        R"(0:0: timestamp (\d+) due at (\d+\.\d+) s \(system clock\), ([\d.]+) samples/s)");
    std::vector<DueReport> reports;
    for (auto it = std::sregex_iterator(log.begin(), log.end(), line); it != std::sregex_iterator();
         ++it)
        reports.push_back({static_cast<uint32_t>(std::stoul((*it)[1])), std::stod((*it)[2]),
                           std::stod((*it)[3])});
    return reports;
}

// What a timed block said of itself.
struct TimedBlock {
    uint32_t timestamp;
    uint32_t count;
    int64_t first_ns;
    int64_t last_ns;
    SampleBlock::Timing timing;
};

TEST(SessionTimes, EverySampleIsWithinTwoMillisecondsOfItsSendTime) {
    // The first timestamp lies 1296 below 2^32, so with 50 samples a packet the wrap falls in the
    // 26th packet, before the 40 blocks waited for.
    HubProcess simulator({"-s", "0:0", "-r", "1000", "-p", "50", "--report-timing",
                          "--first-timestamp", "4294966000"},
                         "127.178");
    // Declared before the session, whose callback uses both until it ends.
    std::mutex mutex;
    std::vector<TimedBlock> blocks;
    Session session(simulator.host());
    session.on_samples(StreamId(0, 0), [&](const SampleBlock& block) {
        std::lock_guard<std::mutex> lock(mutex);
        blocks.push_back({block.timestamp(), block.count(), block.system_time_ns(0),
                          block.system_time_ns(block.count() - 1), block.timing()});
    });
    session.start_streaming();
    EXPECT_TRUE(wait_until([&] {
        std::lock_guard<std::mutex> lock(mutex);
        return blocks.size() >= 40;
    }));
    // From here on the blocks are read without the lock, which relies on no callback running after
    // stop().
    session.stop();
    const auto reports = due_reports(simulator.log());
    ASSERT_EQ(reports.size(), 1U) << simulator.log();
    const DueReport& due = reports[0];
    double worst = 0;
    for (const TimedBlock& b : blocks) {
        // Timestamps wrap within the run: count the samples since the report's in 32 bits.
        const uint32_t since = b.timestamp - due.timestamp;
        // With a report for timestamp 4294966000, a block at timestamp 4 is 1300 samples later, so
        // it was due 1.3 s after the report.
        const double sent = due.system_s + since / due.rate;
        const double last_sent = sent + (b.count - 1) / due.rate;
        worst = std::max(worst, std::abs(b.first_ns * 1e-9 - sent));
        // The very first packet comes before any rate is known: its samples share one time.
        if (&b != &blocks.front()) worst = std::max(worst, std::abs(b.last_ns * 1e-9 - last_sent));
        EXPECT_EQ(b.timing.connection, 1U);
        EXPECT_EQ(b.timing.gap_samples, 0U);
    }
    EXPECT_LT(worst, 0.002);
    EXPECT_TRUE(blocks.front().timing.new_segment);
    EXPECT_EQ(blocks.front().timing.period_ns, 0);
    // 1000 samples/s is a period of 1e6 ns; the tolerance is a tenth of a percent, as for the rate
    // below.
    EXPECT_NEAR(blocks.back().timing.period_ns, 1e6, 1e3);
    const auto timing = session.timing(StreamId(0, 0));
    ASSERT_TRUE(timing.has_value());
    EXPECT_EQ(timing->segments, 1U); // the timestamps' wrap is no restart
    EXPECT_NEAR(timing->rate, 1000, 1);
    EXPECT_FALSE(session.timing(StreamId(1, 0)).has_value());
}

TEST(SessionTimes, GapsAndRestartsAreCountedAndShownInTheBlocks) {
    HubProcess simulator({"-s", "0:0", "-r", "2000", "-p", "20", "--drop-every", "4",
                          "--restart-after", "10", "--first-timestamp", "500"},
                         "127.178");
    std::mutex mutex;
    std::vector<TimedBlock> blocks;
    Session session(simulator.host());
    session.on_samples(StreamId(0, 0), [&](const SampleBlock& block) {
        std::lock_guard<std::mutex> lock(mutex);
        // The two times stay 0 because this test looks only at timestamps and timing.
        blocks.push_back({block.timestamp(), block.count(), 0, 0, block.timing()});
    });
    session.start_streaming();
    EXPECT_TRUE(wait_until([&] {
        std::lock_guard<std::mutex> lock(mutex);
        return blocks.size() >= 60;
    }));
    session.stop();
    const auto timing = session.timing(StreamId(0, 0));
    ASSERT_TRUE(timing.has_value());
    uint64_t gaps = 0;
    uint32_t segments = 0;
    for (const TimedBlock& b : blocks) {
        // Either count alone marks a gap, so a block that reports one without the other fails the
        // checks inside.
        if (b.timing.gap_samples != 0 || b.timing.lost_packets != 0) {
            ++gaps;
            EXPECT_EQ(b.timing.lost_packets, 1U);
            EXPECT_EQ(b.timing.gap_samples, 20U);
        }
        if (b.timing.new_segment) {
            ++segments;
            // 520 is the first timestamp, 500, plus one dropped packet of 20 samples.
            EXPECT_LE(b.timestamp, 520U); // a restart's first packet, or the one after a drop
        }
        // Segments are numbered from 0 and the counter has already been raised: the first block
        // must open segment 0, and the number may change only in a block marked as a new segment.
        EXPECT_EQ(b.timing.segment + 1, segments);
    }
    EXPECT_GT(gaps, 5U);
    EXPECT_GT(segments, 5U);
    // The session's totals must cover what the blocks showed, but they may be higher.
    EXPECT_GE(timing->gaps, gaps);
    EXPECT_EQ(timing->gap_samples, 20 * timing->lost_packets);
    EXPECT_GE(timing->segments, segments);
}

} // namespace
