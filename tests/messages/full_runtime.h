// The full Protocol Buffers runtime, generated from the same schema, seen through the public
// structures: it encodes a structure, and checks field by field that bytes decode to one.
#pragma once

#include "pelkqelta.h"

#include <string>

#define PELK_CROSS_CHECKED(X)                                                                      \
    X(Config)                                                                                      \
    X(DspParameters)                                                                               \
    X(FilterblockSettings)                                                                         \
    X(ChannelSelection)                                                                            \
    X(SensorControl)                                                                               \
    X(LossStats)                                                                                   \
    X(SensorEntry)                                                                                 \
    X(SensorInfo)

#define PELK_DECLARE_FULL_RUNTIME(Type)                                                            \
    std::string full_encode(const Type& message);                                                  \
    void expect_full_reads(const std::string& bytes, const Type& ours);
PELK_CROSS_CHECKED(PELK_DECLARE_FULL_RUNTIME)
#undef PELK_DECLARE_FULL_RUNTIME
