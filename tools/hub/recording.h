// A recorded hub session made ready for replay: for every code, the hub's responses in the
// order they were recorded, and the sample packets with the times they came at. Loading checks
// the whole recording first, so a damaged file or one of another protocol is refused before
// anything is served.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

namespace pelkqelta::hub {

class RecordingError : public std::runtime_error {
    using std::runtime_error::runtime_error;
};

struct RecordedPacket {
    std::chrono::nanoseconds offset; // after the start command that preceded it
    std::vector<uint8_t> packet;     // the RTP packet, the frame's payload
};

struct Recording {
    // The payloads of the responses of each code, in recorded order.
    std::array<std::vector<std::vector<uint8_t>>, 256> responses;
    // Every sample packet of the recording, on one time line: the connections one after the
    // other, each packet at its recorded distance from the start command before it.
    std::vector<RecordedPacket> packets;
};

// Reads a pcapng or pcap capture. Throws RecordingError with a message that names the file and
// the problem.
Recording load_recording(const std::string& path);

} // namespace pelkqelta::hub
