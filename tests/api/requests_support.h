// Pieces shared by the request-cycle tests: captured output, elapsed time and the
// device-information record with guard bytes behind it.
#pragma once

#include "link/commands.h"
#include "pelkqelta.h"
#include "support/client_on_scripted_hub.h"
#include "support/printed_by.h"

#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <gtest/gtest.h>
#include <string>

namespace pelkqelta::test {

using pelkqelta::CMD_GET_DEVICE_INFO;
using pelkqelta::CMD_HEARTBEAT;
using pelkqelta::CMD_JUMP_TO_BOOTLOADER;
using pelkqelta::CMD_START_STOP_STREAM;
using pelkqelta::NOTE_RECORD_LIST;

// Milliseconds since construction.
class Stopwatch {
  public:
    long long elapsed_ms() const {
        return std::chrono::duration_cast<std::chrono::milliseconds>(
                   std::chrono::steady_clock::now() - start)
            .count();
    }

  private:
    std::chrono::steady_clock::time_point start = std::chrono::steady_clock::now();
};

// The caller's record and what lies behind it; 0xEE marks bytes never written.
struct GuardedRecord {
    GuardedRecord() { std::memset(this, 0xEE, sizeof *this); }
    bool untouched() const {
        const auto* bytes = reinterpret_cast<const uint8_t*>(this);
        for (size_t i = 0; i < sizeof *this; ++i) {
            if (bytes[i] != 0xEE) return false;
        }
        return true;
    }
    bool guard_intact() const {
        for (const uint8_t byte : guard) {
            if (byte != 0xEE) return false;
        }
        return true;
    }
    Bytes record() const {
        const auto* bytes = reinterpret_cast<const uint8_t*>(&info);
        return Bytes(bytes, bytes + sizeof info);
    }
    DeviceInfo info;
    uint8_t guard[64];
};

// A 92-byte record whose bytes all differ; `seed` tells two records apart.
inline Bytes device_record(uint8_t seed = 1) {
    Bytes record(sizeof(DeviceInfo));
    for (size_t i = 0; i < record.size(); ++i)
        record[i] = static_cast<uint8_t>(seed + i * 3);
    return record;
}

inline Bytes ack(uint8_t code, Bytes payload) {
    return hub_frame(code, payload);
}

// A record list whose only record claims more elements than it has: its handler fails.
inline Bytes bad_record_list() {
    return hub_frame(NOTE_RECORD_LIST, {0x01, 0x01, 0x00, 0x00});
}

} // namespace pelkqelta::test
