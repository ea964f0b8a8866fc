// The state of the simulated hub, shared by all connections of the process. Every member is
// guarded by one mutex; connections read and change it only through these operations.
#pragma once

#include "hub_messages.pb.h"
#include "hub_options.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <mutex>

namespace pelkqelta::hub {

inline constexpr size_t kDeviceInfoSize = 92;
// Large enough for the encoding of every message, the largest being a full sensor information.
inline constexpr size_t kMaxMessageEncoding = 1024;

class HubState {
  public:
    explicit HubState(const HubOptions& options);

    // Encodes the current value that the get command `code` returns into `out` (capacity
    // kMaxMessageEncoding) and gives its length; the device information is the raw record.
    // Returns false for a code that is no get command.
    bool encode_reply(uint8_t code, uint8_t* out, size_t& length);

    // Decodes the payload of the set command `code` and makes it the current value. Returns
    // false, changing nothing, when the payload does not decode.
    bool apply(uint8_t code, const uint8_t* payload, size_t length);

    // Streams that the current channel selection enables, one bit per slot.
    uint32_t selected_slots();

    // Copies of values that notifications carry.
    pelkwire_SensorEntry sensor_entry(size_t which);

    // Loss statistics: f1 sample packets sent, f2 sends that failed (a client that vanished),
    // f3 connections accepted, all since the hub started.
    void count_sent_packets(uint32_t count);
    void count_failed_send();
    void count_connection();

  private:
    std::mutex lock;
    pelkwire_Config config{};
    pelkwire_DspParameters dsp{};
    pelkwire_FilterblockSettings filters{};
    pelkwire_ChannelSelection selection{};
    pelkwire_SensorControl control{};
    pelkwire_SensorInfo sensors{};
    pelkwire_LossStats losses{};
    std::array<uint8_t, kDeviceInfoSize> device_info{};
};

} // namespace pelkqelta::hub
