#include "capture_check.h"

#include "link/crc5.h"
#include "link/frame_format.h"

#include <gtest/gtest.h>

namespace pelkqelta::test::proxy {

using pelkqelta::capture::Direction;

// Walks from header to header by the big-endian length in bytes 4 and 5, which counts the header
// too: 00 1B is a frame of 27 bytes, 20 of them payload.
std::vector<WireFrame> split_frames(const Bytes& stream, bool request) {
    std::vector<WireFrame> frames;
    size_t at = 0;
    while (at + pelkqelta::kHeaderSize <= stream.size()) {
        const uint8_t* f = stream.data() + at;
        const size_t length = static_cast<size_t>(f[4]) << 8 | f[5];
        // A length below the header size would move too little, and 0 would loop for ever; a
        // length past the end would read outside the stream. Both stop the walk, and the checks
        // after the loop tell a cut-off frame from bad bytes.
        if (length < pelkqelta::kHeaderSize || at + length > stream.size()) break;
        uint8_t header[pelkqelta::kHeaderSize];
        std::copy(f, f + pelkqelta::kHeaderSize, header);
        // The check value is computed with its own byte as zero, so it is cleared in a copy and
        // the stream stays unchanged.
        header[6] = 0;
        uint8_t reg = pelkqelta::crc5_update(pelkqelta::kCrc5Start, header, sizeof header);
        reg = pelkqelta::crc5_update(reg, f + pelkqelta::kHeaderSize,
                                     length - pelkqelta::kHeaderSize);
        WireFrame frame{request,
                        f[2],
                        f[3],
                        static_cast<unsigned>(length),
                        pelkqelta::crc5_finalize(reg) == f[6],
                        {},
                        {}};
        // The RTP header follows the 7-byte frame header, with its sequence number at offset 2
        // (byte 9) and its SSRC at offset 8 (bytes 15 to 18). 7 + 12 = 19 is the shortest frame
        // that holds both; otherwise the fields stay empty, and tshark must show none either.
        if (!request && f[3] == pelkqelta::NOTE_SAMPLES && length >= 19) {
            frame.rtp_sequence = static_cast<unsigned>(f[9] << 8 | f[10]);
            frame.ssrc = static_cast<uint32_t>(f[15]) << 24 | static_cast<uint32_t>(f[16]) << 16 |
                         static_cast<uint32_t>(f[17]) << 8 | f[18];
        }
        frames.push_back(frame);
        at += length;
    }
    // A stream may end inside a frame (the application left while the hub was sending); the
    // bytes after the last whole frame must then begin one.
    const size_t left = stream.size() - at;
    // With a whole header left, the walk stopped at its length. A claim of 64 with 20 bytes left
    // is a cut-off frame, while a claim of 3 fails.
    if (left >= pelkqelta::kHeaderSize) {
        const size_t claimed = static_cast<size_t>(stream[at + 4]) << 8 | stream[at + 5];
        EXPECT_GT(claimed, left) << "bytes after the last whole frame are no frame";
    }
    if (left >= 2) {
        EXPECT_EQ(stream[at], request ? pelkqelta::kRequestStart0 : pelkqelta::kResponseStart0);
        EXPECT_EQ(stream[at + 1], request ? pelkqelta::kRequestStart1 : pelkqelta::kResponseStart1);
    }
    return frames;
}

Bytes stream_of(const pelkqelta::capture::Connection& connection, Direction direction) {
    Bytes out;
    for (const auto& segment : connection.segments)
        if (segment.direction == direction)
            out.insert(out.end(), segment.bytes.begin(), segment.bytes.end());
    return out;
}

std::vector<pelkqelta::test::wireshark::DecodedFrame>
expect_tshark_shows_the_capture(const std::string& capture) {
    const auto connections = pelkqelta::capture::read_capture(capture);
    const auto decoded = pelkqelta::test::wireshark::decode_with_tshark(capture);
    size_t compared = 0;
    for (size_t c = 0; c < connections.size(); ++c) {
        for (const bool request : {true, false}) {
            const auto want = split_frames(
                stream_of(connections[c], request ? Direction::to_hub : Direction::from_hub),
                request);
            std::vector<const pelkqelta::test::wireshark::DecodedFrame*> got;
            for (const auto& frame : decoded)
                if (frame.tcp_stream == static_cast<int>(c) && frame.request == request)
                    got.push_back(&frame);
            SCOPED_TRACE("connection " + std::to_string(c) +
                         (request ? " requests" : " responses"));
            EXPECT_EQ(got.size(), want.size());
            for (size_t i = 0; i < want.size() && i < got.size(); ++i) {
                SCOPED_TRACE("frame " + std::to_string(i));
                EXPECT_EQ(got[i]->sequence, want[i].sequence);
                EXPECT_EQ(got[i]->code, want[i].code);
                EXPECT_EQ(got[i]->length, want[i].length);
                EXPECT_EQ(got[i]->crc_status, want[i].check_value_good ? 1U : 0U);
                EXPECT_EQ(got[i]->ssrc, want[i].ssrc);
                EXPECT_EQ(got[i]->rtp_sequence, want[i].rtp_sequence);
            }
            compared += want.size();
        }
    }
    EXPECT_EQ(compared, decoded.size()) << "tshark shows frames that no connection carried";
    return decoded;
}

} // namespace pelkqelta::test::proxy
