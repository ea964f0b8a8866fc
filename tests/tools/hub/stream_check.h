// A sample callback that checks every sample it receives against the simulator's signal, in
// order from a known first timestamp, so a lost, repeated or reordered packet shows as a
// mismatch.
#pragma once

#include "pelkqelta.h"
#include "sample_signal.h"

#include <cstdint>

namespace pelkqelta::test::hub {

struct StreamCheck {
    int kind = 0;
    int index = 0;
    uint32_t rate = 1000;
    uint32_t next_timestamp = 0;
    uint64_t samples = 0;
    uint64_t packets = 0;
    uint64_t mismatches = 0;

    StreamCheck(int stream_kind, int stream_index, uint32_t sample_rate)
        : kind(stream_kind), index(stream_index), rate(sample_rate) {}

    bool register_on(TavroClient* client) {
        return qelta_set_sample_callback(client, kind, index, &StreamCheck::receive, this);
    }
    void restart_counts() {
        samples = 0;
        packets = 0;
    }

    static void receive(void* self, const uint8_t* data, uint32_t count) {
        auto& check = *static_cast<StreamCheck*>(self);
        const uint32_t size = pelkqelta::hub::bytes_per_sample(check.kind);
        for (uint32_t i = 0; i < count; ++i) {
            for (uint32_t c = 0; c < pelkqelta::hub::channels_per_sample(check.kind); ++c) {
                const float expected = pelkqelta::hub::signal_value(
                    check.kind, check.index, check.next_timestamp, c, check.rate);
                if (pelkqelta::hub::read_channel(data + size_t{i} * size, c) != expected) {
                    ++check.mismatches;
                }
            }
            ++check.next_timestamp;
        }
        check.samples += count;
        ++check.packets;
    }
};

} // namespace pelkqelta::test::hub
