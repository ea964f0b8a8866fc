// Sizes of the buffers that written messages are encoded into. They are fixed protocol
// constants, not derived from the members: where a buffer is smaller than the largest encoding
// the generator computes, a message that does not fit is refused rather than sent.
#pragma once

#include "messages/wire_types.h"

#include <cstddef>

namespace pelkqelta {

inline constexpr size_t kConfigRequestSize = 53;
inline constexpr size_t kDspParametersRequestSize = 84;
inline constexpr size_t kFilterblockSettingsRequestSize = 324;
inline constexpr size_t kChannelSelectionRequestSize = 52;
inline constexpr size_t kSensorControlRequestSize = 14;

// Every configuration, set of DSP parameters and channel selection with a valid count fits its
// buffer; filter-block settings and sensor-control messages with large values may not.
static_assert(kConfigRequestSize >= pelkwire_Config_size);
static_assert(kDspParametersRequestSize >= pelkwire_DspParameters_size);
static_assert(kChannelSelectionRequestSize >= pelkwire_ChannelSelection_size);
static_assert(kFilterblockSettingsRequestSize < pelkwire_FilterblockSettings_size);
static_assert(kSensorControlRequestSize < pelkwire_SensorControl_size);

} // namespace pelkqelta
