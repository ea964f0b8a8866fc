// Request frames put together by hand, for comparing with what a client sent.
#pragma once

#include "link/crc5.h"
#include "support/hub_frames.h"

#include <algorithm>

namespace pelktest {

// Header with check byte 0, then the payload; the check value covers the whole.
inline Bytes request_frame(uint8_t sequence, uint8_t code, const Bytes& payload) {
    const size_t total = 7 + payload.size();
    Bytes frame = {
        0xAA, 0x01, sequence, code, static_cast<uint8_t>(total >> 8), static_cast<uint8_t>(total),
        0x00};
    frame.resize(total);
    std::copy(payload.begin(), payload.end(), frame.begin() + 7);
    frame[6] = pelkqelta::crc5_of(frame.data(), frame.size());
    return frame;
}

} // namespace pelktest
