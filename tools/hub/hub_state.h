// The state of the simulated hub, shared by all connections of the process. Every member is
// guarded by one mutex; connections read and change it only through these operations.
#pragma once

#include "hub_messages.pb.h"
#include "hub_options.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <pb_decode.h>
#include <type_traits>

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

    // Decodes `payload` as a Message and makes it the current value of that message. Returns
    // false, changing nothing, when the payload does not decode.
    template <class Message>
    bool store(const pb_msgdesc_t* fields, const uint8_t* payload, size_t length);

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
    // The hub's value of each message it holds. A message it holds no value of does not compile:
    // a command with a new message needs its value here.
    template <class Message>
    Message* value_of();

    // Encoders of get answers, called with the lock held, and the one of each get command.
    using Encode = bool (HubState::*)(uint8_t* out, size_t& length);
    template <class Message, const pb_msgdesc_t* fields>
    bool encode_value(uint8_t* out, size_t& length);
    bool encode_record(uint8_t* out, size_t& length);
    static const std::array<Encode, 256>& encoders();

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

template <class>
inline constexpr bool kNoValueHeld = false;

template <class Message>
Message* HubState::value_of() {
    if constexpr (std::is_same_v<Message, pelkwire_Config>) {
        return &config;
    } else if constexpr (std::is_same_v<Message, pelkwire_DspParameters>) {
        return &dsp;
    } else if constexpr (std::is_same_v<Message, pelkwire_FilterblockSettings>) {
        return &filters;
    } else if constexpr (std::is_same_v<Message, pelkwire_ChannelSelection>) {
        return &selection;
    } else if constexpr (std::is_same_v<Message, pelkwire_SensorControl>) {
        return &control;
    } else if constexpr (std::is_same_v<Message, pelkwire_SensorInfo>) {
        return &sensors;
    } else if constexpr (std::is_same_v<Message, pelkwire_LossStats>) {
        return &losses;
    } else {
        static_assert(kNoValueHeld<Message>, "the simulated hub holds no value of this message");
    }
}

template <class Message>
bool HubState::store(const pb_msgdesc_t* fields, const uint8_t* payload, size_t length) {
    Message* into = value_of<Message>();
    // Decoded aside first, so that a payload that fails half-way changes nothing.
    Message decoded{};
    pb_istream_t stream = pb_istream_from_buffer(payload, length);
    if (!pb_decode(&stream, fields, &decoded)) return false;
    const std::lock_guard guard(lock);
    *into = decoded;
    return true;
}

} // namespace pelkqelta::hub
