// One fully populated value of every message the hub exchanges, for the encoding and decoding
// benchmarks: every optional part present and every repeated field at its full count, so each
// benchmark measures the largest encoding of its type.
#pragma once

#include "messages/wire_types.h"

#include <cstring>

namespace pelkqelta::bench {

// Builds sample messages in memory, one function per message type, each starting from a zeroed
// value and returning it by value, so no state is shared and call order is free. Optional parts
// are marked by has_ flags, repeated ones by an entry count and alternatives by a which_choice
// tag, each set next to the data it describes. The sensor list is the one nested case, built from
// repeated calls to the single-entry builder.
inline Config full_config() {
    Config value{};
    value.f1 = 200;
    value.f2 = true;
    value.f3 = 1.5F;
    value.f4 = -2.25F;
    value.f5 = 1000.125F;
    // Copies 30 characters plus the terminator, so f6 must hold at least 31 bytes; strcpy does not
    // check.
    std::strcpy(value.f6, "hub-configuration-benchmark-01");
    return value;
}

inline DspParameters full_dsp_parameters() {
    DspParameters value{};
    // The count is set apart from the loop bound, so change both together and keep them within the
    // array's size.
    value.entries_count = 4;
    for (uint32_t i = 0; i < 4; ++i) {
        // Braces reject narrowing from uint32_t, hence the cast; 100 to 103 fit in a byte.
        value.entries[i] = DspEntry{static_cast<uint8_t>(100 + i), 0.5F * static_cast<float>(i + 1),
                                    -3.0F, 0xFFFF0000U + i};
    }
    return value;
}

inline FilterblockSettings full_filterblock_settings() {
    FilterblockSettings value{};
    value.entries_count = 12;
    for (uint32_t i = 0; i < 12; ++i) {
        // From 1, 200, 70000 and 1 at i = 0 to 12, 189, 70011 and 11000001 at i = 11, so no entry
        // repeats another.
        value.entries[i] = FilterBlock{static_cast<uint8_t>(i + 1),
                                       static_cast<uint8_t>(200 - i),
                                       1.25F,
                                       2.5F,
                                       3.75F,
                                       70000U + i,
                                       1000000U * i + 1};
    }
    return value;
}

inline ChannelSelection full_channel_selection() {
    ChannelSelection value{};
    value.entries_count = 4;
    for (uint32_t i = 0; i < 4; ++i) {
        value.entries[i] = ChannelEntry{static_cast<uint8_t>(i + 1), true, 0x10000000U + i};
    }
    return value;
}

inline SensorControl full_sensor_control() {
    SensorControl value{};
    value.f1 = 130;
    // The tag must name the same member of choice that the next line fills.
    value.which_choice = pelkwire_SensorControl_f4_tag;
    value.choice.f4 = SensorControlF4{300000, 255, 4000000, 50000000};
    return value;
}

inline LossStats full_loss_stats() {
    LossStats stats{};
    stats.f1 = 4000000000U;
    stats.f2 = 123456789U;
    stats.f3 = 987654U;
    return stats;
}

// Only f1 depends on `number`: the default 1 gives 0x01020305.
inline SensorEntry full_sensor_entry(uint32_t number = 1) {
    SensorEntry value{};
    value.f1 = 0x01020304U + number;
    value.f2 = 0xA0B0C0D0U;
    value.has_f3 = true;
    value.f3 = SensorEntryF3{123456U, 65000, 7654321U};
    value.has_f4 = true;
    value.f4.which_choice = pelkwire_SensorEntryF4_f1_tag;
    // A reference, so the writes below land inside value.f4 itself, in the alternative the tag
    // just selected.
    SensorEntryF4F1& detail = value.f4.choice.f1;
    // This string and the next are 20 characters each, needing 21 bytes with the terminator.
    std::strcpy(detail.f1, "sensor-model-abcdefg");
    std::strcpy(detail.f2, "serial-0123456789abc");
    detail.has_f3 = true;
    detail.f3 = SensorEntryF4F1F3{60000, 250, 251};
    detail.has_f4 = true;
    detail.f4 = SensorEntryF4F1F3{50000, 240, 241};
    detail.f5[0] = 201;
    detail.f5[1] = 202;
    detail.f5[2] = 203;
    detail.f6 = 3000000000U;
    detail.f7 = 2000000000U;
    detail.has_f8 = true;
    detail.f8 = SensorEntryF4F1F8{{60001, 60002, 60003}, {50001, 50002, 50003}};
    detail.has_f9 = true;
    detail.f9 = SensorEntryF4F1F8{{40001, 40002, 40003}, {30001, 30002, 30003}};
    detail.f10 = true;
    value.has_f5 = true;
    value.f5.f1 = 4000000001U;
    value.f5.f2 = 4000000002U;
    value.f5.f3 = 4000000003U;
    value.f5.which_choice = pelkwire_SensorEntryF5_f5_tag;
    value.f5.choice.f5 = SensorEntryF5F5{4000000004U, 4000000005U, 4000000006U, 254, 253};
    return value;
}

inline SensorInfo full_sensor_info() {
    SensorInfo value{};
    value.entries_count = 4;
    // Passing 0 to 3 gives the entries f1 values 0x01020304 to 0x01020307; everything else in them
    // is equal.
    for (uint32_t i = 0; i < 4; ++i)
        value.entries[i] = full_sensor_entry(i);
    return value;
}

} // namespace pelkqelta::bench
