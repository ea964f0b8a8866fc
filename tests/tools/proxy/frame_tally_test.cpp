// The proxy's frame tally over byte streams fed whole, byte by byte and split at every offset:
// frames per code, bytes outside frames and sample packets per stream.
#include "frame_tally.h"
#include "link/commands.h"
#include "link/frame_format.h"
#include "support/every_chunking.h"
#include "support/hub_frames.h"

#include <gtest/gtest.h>

namespace pelkqelta::test::proxy {
namespace {

using pelkqelta::proxy::FrameTally;
using pelkqelta::test::Bytes;
using pelkqelta::test::hub_frame;
using pelkqelta::test::join;
using pelkqelta::test::rtp_packet;

using pelkqelta::test::request_frame;

// Both texts are compared between chunkings, hence the equality operator.
struct Tallied {
    std::string frames, streams;
    bool operator==(const Tallied&) const = default;
};

// The same stream fed in every chunking must give one result.
Tallied tally(const Bytes& stream, bool requests) {
    return pelkqelta::test::expect_same_in_every_chunking(
        stream.size(), [&](const std::vector<size_t>& cuts) {
            FrameTally t(requests);
            pelkqelta::test::for_each_piece(stream.size(), cuts, [&](size_t at, size_t count) {
                t.feed(stream.data() + at, count);
            });
            return Tallied{t.describe(), t.describe_streams()};
        });
}

TEST(FrameTally, RequestsByCodeAndBadCheckValuesCounted) {
    Bytes bad = request_frame(pelkqelta::CMD_SET_CONFIG, {0x08, 0x01}, 1);
    // Only the check value is damaged, so the frame still counts under its code and in the bytes:
    // 7 + 9 + 7 + 7 = 30.
    bad[6] ^= 0x04;
    const Bytes stream = join({request_frame(pelkqelta::CMD_GET_CONFIG, {}, 0), bad,
                               request_frame(pelkqelta::CMD_HEARTBEAT, {}, 2),
                               request_frame(pelkqelta::CMD_GET_CONFIG, {}, 3)});
    const Tallied t = tally(stream, true);
    EXPECT_EQ(t.frames,
              "4 frames, 30 bytes: get configuration 2, set configuration 1, heartbeat 1; 1 with "
              "a bad check value");
    EXPECT_EQ(t.streams, "");
}

TEST(FrameTally, ResponsesSamplesPerStreamStrayBytesAndImpossibleLengths) {
    const Bytes samples = Bytes(8, 0x01);
    const Bytes stream = join({
        hub_frame(pelkqelta::CMD_START_STOP_STREAM, {0x06}),
        hub_frame(pelkqelta::NOTE_SAMPLES, rtp_packet(0, 0, 1, samples)),
        {'x', 'y', 0x55}, // stray, the last one a false start
        hub_frame(pelkqelta::NOTE_SAMPLES, rtp_packet(0, 0, 19, samples)),
        hub_frame(pelkqelta::NOTE_SAMPLES, rtp_packet(1, 2, 1, samples)),
        {0x55, 0x10, 0x00, 0x01, 0x00, 0x03, 0x00}, // length 3: no frame
        hub_frame(pelkqelta::NOTE_SAMPLES, rtp_packet(0, 0, 99, samples)),
        hub_frame(0x42, {}),
    });
    const Tallied t = tally(stream, false);
    // The stream has 8 + 4 * 27 + 7 = 123 bytes in frames and 3 + 7 = 10 outside, 133 in all. The
    // stray 0x55 directly precedes a real 0x55 0x10, and that frame must still be found for
    // samples to reach 4.
    EXPECT_EQ(t.frames, "6 frames, 133 bytes: start or stop streaming 1, samples 4, code 42 1; 10 "
                        "bytes outside frames");
    // SSRC 1 occurs twice and is shown as 0:0, SSRC 19 once as 4:2, and 99 belongs to no known
    // stream, so it is counted apart.
    EXPECT_EQ(t.streams, "streams 0:0 2, 4:2 1, other SSRCs 1");
}

TEST(FrameTally, AFrameCutOffAtTheEndIsReported) {
    const Bytes samples = hub_frame(pelkqelta::NOTE_SAMPLES, rtp_packet(0, 0, 1, Bytes(8, 0x01)));
    const Bytes cut(samples.begin(), samples.end() - 3);
    // 27 + 24 = 51 bytes. The cut frame's header is complete, so its full length of 27 can be
    // named as well.
    EXPECT_EQ(tally(join({samples, cut}), false).frames,
              "1 frames, 51 bytes: samples 1; an incomplete frame of 24 bytes (of 27) at the end");
    // Three bytes end before the length field at bytes 4 and 5, so the report gives no expected
    // size.
    EXPECT_EQ(tally({0x55, 0x10, 0x00}, false).frames,
              "0 frames, 3 bytes; an incomplete frame of 3 bytes at the end");
}

} // namespace
} // namespace pelkqelta::test::proxy
