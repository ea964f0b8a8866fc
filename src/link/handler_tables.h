// The two dispatch tables: by code, the handler of an awaited response, and the handler of a
// frame that nobody awaits (codes 0x00 to 0x17).
#pragma once

#include "link/frame_channel.h"

#include <array>

namespace pelkqelta {

extern const std::array<FrameHandler, 256> ResponseTable;
extern const std::array<FrameHandler, 24> NotificationTable;

} // namespace pelkqelta
