// The hub frames that tshark, with the project's dissector, finds in a capture file: one entry
// per frame (and per run of stray bytes), with the fields the tests compare.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

namespace pelkqelta::test::wireshark {

struct DecodedFrame {
    int packet = 0;     // frame.number of the packet where the frame ends
    int tcp_stream = 0; // tcp.stream: the connection's index in the capture
    std::optional<bool> request;
    std::optional<unsigned> direction; // 0 request, 1 response, 2 notification
    std::optional<unsigned> sequence, code, length, crc_status; // crc_status: 1 good, 0 bad
    std::optional<uint32_t> ssrc;                               // RTP, for sample frames
    std::optional<unsigned> rtp_sequence;
    std::string message;          // the Protocol Buffers message type, e.g. pelkwire.Config
    std::optional<bool> accepted; // acknowledgements
    std::optional<size_t> stray_bytes;
    std::vector<std::string> experts; // expert-info messages inside the frame
    nlohmann::json tree;              // the frame's whole decoded tree
};

// Runs tshark with the dissector and the schema on `capture`, and any `options` (each one word
// of tshark's command line); fails the test when tshark fails or complains.
std::vector<DecodedFrame> decode_with_tshark(const std::string& capture,
                                             const std::vector<std::string>& options = {});

// Every packet's Info column as tshark shows it with the dissector, by packet number.
std::vector<std::string> info_columns(const std::string& capture,
                                      const std::vector<std::string>& options = {});

// The first value of `name` anywhere in `tree`, or empty.
std::string find_field(const nlohmann::json& tree, const std::string& name);

} // namespace pelkqelta::test::wireshark
