// A recorded hub session made ready for replay: for every code, the hub's responses in the
// order they were recorded, and the sample packets with the times they came at. The whole
// recording is read before anything is served. What cannot be replayed is left out with one
// warning each: bytes that are no frame (a capture started inside a frame, stray bytes), a
// frame cut off at the end, connections of another protocol, a file cut short. In strict mode
// each of these refuses the recording instead.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

namespace pelkqelta::hub {

class RecordingError : public std::runtime_error {
    using std::runtime_error::runtime_error;
};

inline constexpr uint32_t kNoSlot = 0xFFFFFFFF; // a packet of an SSRC outside the streams

struct RecordedPacket {
    std::chrono::nanoseconds offset; // after the start command that preceded it
    uint32_t slot;                   // the stream's slot (SSRC - 1), or kNoSlot
    std::vector<uint8_t> packet;     // the RTP packet, the frame's payload
};

struct Recording {
    // The payloads of the responses of each code, in recorded order.
    std::array<std::vector<std::vector<uint8_t>>, 256> responses;
    // Every sample packet of the recording, on one time line: the connections one after the
    // other, each packet at its recorded distance from the start command before it.
    std::vector<RecordedPacket> packets;
    uint32_t recorded_slots = 0; // the streams the packets belong to, one bit per slot
    // What was left out and where, one line each, naming the file.
    std::vector<std::string> warnings;
    // What the replay does that a client cannot tell from the packets (connections joined
    // into one stream), one line each, naming the file; strict mode does not refuse these.
    std::vector<std::string> notes;
};

struct RecordingRules {
    bool strict = false;   // refuse the recording at the first thing that cannot be replayed
    size_t connection = 0; // replay only this connection (1 = the first in the file); 0: all
};

// Reads a pcapng or pcap capture. Throws RecordingError with a message that names the file and
// the problem.
Recording load_recording(const std::string& path, const RecordingRules& rules = {});

} // namespace pelkqelta::hub
