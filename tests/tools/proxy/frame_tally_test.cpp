// The proxy's frame tally over byte streams fed whole, byte by byte and split at every offset:
// frames per code, bytes outside frames and sample packets per stream.
#include "frame_tally.h"
#include "link/commands.h"
#include "link/frame_format.h"
#include "support/hub_frames.h"

#include <gtest/gtest.h>

namespace proxytest {
namespace {

using pelkqelta::proxy::FrameTally;
using pelktest::Bytes;
using pelktest::hub_frame;
using pelktest::join;
using pelktest::rtp_packet;

using pelktest::request_frame;

struct Tallied {
    std::string frames, streams;
};

// The same stream fed three ways must give one result.
Tallied tally(const Bytes& stream, bool requests) {
    FrameTally whole(requests);
    whole.feed(stream.data(), stream.size());
    FrameTally bytewise(requests);
    for (uint8_t b : stream)
        bytewise.feed(&b, 1);
    EXPECT_EQ(bytewise.describe(), whole.describe());
    EXPECT_EQ(bytewise.describe_streams(), whole.describe_streams());
    for (size_t cut = 1; cut < stream.size(); ++cut) {
        FrameTally split(requests);
        split.feed(stream.data(), cut);
        split.feed(stream.data() + cut, stream.size() - cut);
        EXPECT_EQ(split.describe(), whole.describe()) << "split at " << cut;
        EXPECT_EQ(split.describe_streams(), whole.describe_streams()) << "split at " << cut;
    }
    return {whole.describe(), whole.describe_streams()};
}

TEST(FrameTally, RequestsByCodeWhateverTheirCheckValue) {
    Bytes bad = request_frame(pelkqelta::CMD_SET_CONFIG, {0x08, 0x01}, 1);
    bad[6] ^= 0x04;
    const Bytes stream = join({request_frame(pelkqelta::CMD_GET_CONFIG, {}, 0), bad,
                               request_frame(pelkqelta::CMD_HEARTBEAT, {}, 2),
                               request_frame(pelkqelta::CMD_GET_CONFIG, {}, 3)});
    const Tallied t = tally(stream, true);
    EXPECT_EQ(t.frames,
              "4 frames, 30 bytes: get configuration 2, set configuration 1, heartbeat 1");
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
    EXPECT_EQ(t.frames, "6 frames, 133 bytes: start or stop streaming 1, samples 4, code 42 1; 10 "
                        "bytes outside frames");
    EXPECT_EQ(t.streams, "streams 0:0 2, 4:2 1, other SSRCs 1");
}

} // namespace
} // namespace proxytest
