// The hub frames that tshark, with the project's dissector, finds in a capture file: one entry
// per frame (and per run of stray bytes), with the fields the tests compare.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

namespace wiresharktest {

struct DecodedFrame {
    int packet = 0;     // frame.number of the packet where the frame ends
    int tcp_stream = 0; // tcp.stream: the connection's index in the capture
    std::optional<bool> request;
    std::optional<unsigned> sequence, code, length, crc_status; // crc_status: 1 good, 0 bad
    std::optional<uint32_t> ssrc;                               // RTP, for sample frames
    std::optional<unsigned> rtp_sequence;
    std::string message;          // the Protocol Buffers message type, e.g. pelkwire.Config
    std::optional<bool> accepted; // acknowledgements
    std::optional<size_t> stray_bytes;
    std::vector<std::string> experts; // expert-info messages inside the frame
    nlohmann::json tree;              // the frame's whole decoded tree
};

// Runs tshark with the dissector and the schema on `capture`; fails the test when tshark fails.
std::vector<DecodedFrame> decode_with_tshark(const std::string& capture);

// The first value of `name` anywhere in `tree`, or empty.
std::string find_field(const nlohmann::json& tree, const std::string& name);

} // namespace wiresharktest
