// Fuzz target: the capture reader over an arbitrary file. It either refuses the file with a
// message that names it, or returns connections whose bytes all came from the file: reassembly
// drops retransmissions and overlaps, so it can never hand back more payload than was read.
#include "capture_file.h"
#include "fuzz_support.h"
#include "input_file.h"

#include <cstddef>
#include <cstdint>
#include <string>

using pelkqelta::fuzz::fail;

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static pelkqelta::fuzz::InputFile file;
    const std::string& path = file.hold(data, size);
    try {
        const auto connections = pelkqelta::capture::read_capture(path);
        if (connections.empty()) fail("a capture without connections was accepted");
        size_t payload = 0;
        for (const auto& connection : connections) {
            for (const auto& segment : connection.segments) {
                if (segment.bytes.empty()) fail("an empty segment was returned");
                payload += segment.bytes.size();
            }
        }
        if (payload > size) fail("more payload returned than the file holds");
    } catch (const pelkqelta::capture::CaptureError& error) {
        if (std::string(error.what()).rfind(path + ": ", 0) != 0)
            fail("a refusal that does not name the file");
    }
    return 0;
}
