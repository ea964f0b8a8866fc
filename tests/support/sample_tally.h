// A sample callback that only counts: its calls and the samples they carried, for tests that
// care how much arrived rather than what.
#pragma once

#include <cstdint>

namespace pelkqelta::test {

struct SampleTally {
    uint64_t calls = 0;
    uint64_t samples = 0;

    // The callback to register, with the tally as its user data.
    static void count(void* tally, const uint8_t*, uint32_t samples) {
        auto& self = *static_cast<SampleTally*>(tally);
        ++self.calls;
        self.samples += samples;
    }
};

} // namespace pelkqelta::test
