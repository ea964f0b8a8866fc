// The settings of a replay, shared by its connections as a hub's are: what a client set is what
// every client then reads, and the channel selection decides which recorded streams are sent.
// Until a client sets a value, reads get the recorded responses; until a client selects
// channels, every recorded stream is sent.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <vector>

namespace pelkqelta::hub {

class ReplaySettings {
  public:
    explicit ReplaySettings(uint32_t recorded_slots);

    // Takes the accepted set command `code` with its (decodable) payload.
    void set(uint8_t code, const uint8_t* payload, size_t length);
    // Calls `use(bytes, length)` with what a client set for the get command `code` to read, under
    // the lock, and returns true; false when no client set it.
    template <class Use>
    bool read(uint8_t code, Use use);
    // The streams the current channel selection enables, one bit per slot.
    uint32_t selected_slots();

  private:
    struct Value {
        bool set = false;
        std::vector<uint8_t> bytes;
    };
    std::mutex lock;
    std::array<Value, 256> values; // by get code
    uint32_t slots;
};

template <class Use>
bool ReplaySettings::read(uint8_t code, Use use) {
    const std::lock_guard guard(lock);
    const Value& value = values[code];
    if (!value.set) return false;
    use(value.bytes.data(), value.bytes.size());
    return true;
}

} // namespace pelkqelta::hub
