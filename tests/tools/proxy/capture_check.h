// What a capture should decode to: the frames of each connection's reassembled byte streams,
// compared field by field with what tshark and the dissector make of the same file.
#pragma once

#include "capture_file.h"
#include "tshark_frames.h"

#include <cstdint>
#include <optional>
#include <vector>

namespace pelkqelta::test::proxy {

using Bytes = std::vector<uint8_t>;

struct WireFrame {
    bool request;
    unsigned sequence, code, length;
    bool check_value_good;
    std::optional<uint32_t> ssrc;
    std::optional<unsigned> rtp_sequence;
};

// The frames of one direction's byte stream; fails the test on bytes that are no frame.
std::vector<WireFrame> split_frames(const Bytes& stream, bool request);

// Each direction's bytes of `connection`, concatenated.
Bytes stream_of(const pelkqelta::capture::Connection& connection,
                pelkqelta::capture::Direction direction);

// Reads `capture` with the capture reader and with tshark and checks that tshark shows exactly
// the frames of every connection's streams, in order, with the same fields. Returns the
// frames tshark decoded.
std::vector<pelkqelta::test::wireshark::DecodedFrame>
expect_tshark_shows_the_capture(const std::string& capture);

} // namespace pelkqelta::test::proxy
