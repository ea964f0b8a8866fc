// Fuzz target: the replay's loading and checking of a recording. A recording is refused with a
// message that names the file, or loaded into responses and packets that all came from the
// file, with no packet due before the start of the replay and warnings that name the file.
#include "fuzz_support.h"
#include "input_file.h"
#include "recording.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>

using pelkqelta::fuzz::fail;

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    return 0;
}

// Loads the recording leniently and strictly: both must refuse with the file named or load
// only what came from the file, and every warning must name the file too.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static pelkqelta::fuzz::InputFile file;
    const std::string& path = file.hold(data, size);
    for (const bool strict : {false, true}) {
        try {
            const pelkqelta::hub::Recording recording =
                pelkqelta::hub::load_recording(path, {strict, 0});
            size_t payload = 0;
            for (const auto& responses : recording.responses) {
                for (const auto& response : responses)
                    payload += response.size();
            }
            for (const auto& packet : recording.packets) {
                if (packet.offset < std::chrono::nanoseconds{0}) fail("a packet before the start");
                payload += packet.packet.size();
            }
            if (payload > size) fail("more payload loaded than the file holds");
            for (const std::string& warning : recording.warnings) {
                if (warning.rfind(path + ": ", 0) != 0)
                    fail("a warning that does not name the file");
            }
            if (strict && !recording.warnings.empty()) fail("a warning in strict mode");
        } catch (const pelkqelta::hub::RecordingError& error) {
            if (std::string(error.what()).rfind(path + ": ", 0) != 0)
                fail("a refusal that does not name the file");
        }
    }
    return 0;
}
