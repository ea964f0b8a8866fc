#include "hub_state.h"

#include "link/commands.h"
#include "request_messages.h"
#include "sample_signal.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cstring>
#include <pb_encode.h>
#include <string>

namespace pelkqelta::hub {
namespace {

// `fields` must describe exactly the type Message, because pb_encode takes the struct as an
// untyped pointer and the compiler cannot catch a mismatch. `out` needs room for
// kMaxMessageEncoding bytes; a longer encoding makes pb_encode fail, and `length` then keeps its
// old value.
template <class Message>
bool encode_message(const pb_msgdesc_t* fields, const Message& message, uint8_t* out,
                    size_t& length) {
    pb_ostream_t stream = pb_ostream_from_buffer(out, kMaxMessageEncoding);
    if (!pb_encode(&stream, fields, &message)) return false;
    length = stream.bytes_written;
    return true;
}

// Lowest byte first, whatever the byte order of the machine: 1000 in 4 bytes becomes E8 03 00 00.
// Bits above `bytes` bytes are dropped.
void put_le(uint8_t* at, uint32_t value, int bytes) {
    for (int i = 0; i < bytes; ++i)
        at[i] = static_cast<uint8_t>(value >> (8 * i));
}

// A text field: as much of `text` as fits before a terminating zero, zeros after it.
void put_text(uint8_t* at, size_t capacity, const char* text) {
    // `capacity` must be at least 1, since 0 - 1 would wrap. With 16, at most 15 characters are
    // copied, so the memset below writes at least one zero.
    const size_t length = std::min(std::strlen(text), capacity - 1);
    std::memcpy(at, text, length);
    std::memset(at + length, 0, capacity - length);
}

void copy_text(char* to, size_t capacity, const char* text) {
    std::strncpy(to, text, capacity - 1);
    // strncpy writes no terminator when the text fills the space it is given, so the last byte is
    // set here.
    to[capacity - 1] = '\0';
}

// The device-information record, 92 bytes, little-endian numbers:
//   0  u16 record format (1)           2  u16 hardware revision
//   4  u32 firmware version (major << 16 | minor << 8 | patch)
//   8  16 bytes serial number text     24 32 bytes model name text
//   56 16 bytes firmware name text     72 u32 samples per second of each stream
//   76 u16 samples per packet          78 u8 stream kinds, 79 u8 stream indexes
//   80 6 bytes hardware address (locally administered, from the listening address)
//   86 6 bytes reserved (zero)
std::array<uint8_t, kDeviceInfoSize> make_device_info(const HubOptions& options) {
    std::array<uint8_t, kDeviceInfoSize> record{};
    // Zeroed first, so a text that inet_pton cannot parse leaves the host number at 0.
    in_addr address{};
    ::inet_pton(AF_INET, options.address.c_str(), &address);
    const uint32_t host = ntohl(address.s_addr);
    put_le(&record[0], 1, 2);
    put_le(&record[2], 3, 2);
    // Gives 0x00010402, stored as 02 04 01 00. The same version stands as text in the firmware
    // name below and has to be changed with it.
    put_le(&record[4], (1U << 16) | (4U << 8) | 2U, 4);
    // The low 24 bits have at most 8 decimal digits, so with the prefix the serial takes at most
    // 12 of the 15 usable characters.
    const std::string serial = "SIM-" + std::to_string(host & 0xFFFFFFU);
    put_text(&record[8], 16, serial.c_str());
    put_text(&record[24], 32, "Simulated sensor hub");
    put_text(&record[56], 16, "hub-sim 1.4.2");
    put_le(&record[72], options.rate, 4);
    put_le(&record[76], options.packet_samples, 2);
    record[78] = kStreamKinds;
    record[79] = kStreamIndexes;
    const uint8_t hardware[6] = {0x02,
                                 0x51,
                                 static_cast<uint8_t>(host >> 24),
                                 static_cast<uint8_t>(host >> 16),
                                 static_cast<uint8_t>(host >> 8),
                                 static_cast<uint8_t>(host)};
    std::memcpy(&record[80], hardware, sizeof hardware);
    return record;
}

// Three sensors, one per kind of description the entries can carry.
pelkwire_SensorInfo make_sensor_info(const HubOptions& options) {
    pelkwire_SensorInfo info{};
    // nanopb encodes only this many entries of the array, so the count must match what the loop
    // fills.
    info.entries_count = 3;
    const char* names[3] = {"accelerometer", "gyroscope", "thermometer"};
    const char* serials[3] = {"SIM-ACC-0001", "SIM-GYR-0002", "SIM-THM-0003"};
    for (uint32_t i = 0; i < 3; ++i) {
        pelkwire_SensorEntry& entry = info.entries[i];
        entry.f1 = i + 1; // sensor number
        entry.f2 = i;     // stream kind it feeds
        // An optional submessage is encoded only when its has_ flag is set; without it the values
        // below would be silently left out.
        entry.has_f3 = true;
        entry.f3.f1 = options.rate;
        entry.f3.f2 = static_cast<uint16_t>(options.packet_samples);
        entry.f3.f3 = bytes_per_sample(static_cast<int>(i));
        entry.has_f4 = true;
        // Tells nanopb which member of the union is live; it must match the member written next.
        entry.f4.which_choice = pelkwire_SensorEntryF4_f1_tag;
        pelkwire_SensorEntryF4F1& description = entry.f4.choice.f1;
        copy_text(description.f1, sizeof description.f1, names[i]);
        copy_text(description.f2, sizeof description.f2, serials[i]);
        description.has_f3 = true;
        description.f3 = {static_cast<uint16_t>(100 + i), 1, static_cast<uint8_t>(i)};
        description.f5[0] = 1;
        description.f5[1] = 4;
        description.f5[2] = static_cast<uint8_t>(2 + i);
        description.f6 = 1000 * (i + 1);
        description.f7 = 20;
        description.has_f8 = true;
        description.f8 = {{1, 2, 3}, {10, 20, 30}};
        description.f10 = i != 2;
        entry.has_f5 = true;
        entry.f5.f1 = 4 + i;
        entry.f5.f2 = 16;
        entry.f5.f3 = 0;
        // Only the gyroscope carries the f5 alternative; the other two carry f4.
        if (i == 1) {
            entry.f5.which_choice = pelkwire_SensorEntryF5_f5_tag;
            entry.f5.choice.f5 = {250, 500, 2000, 3, 1};
        } else {
            entry.f5.which_choice = pelkwire_SensorEntryF5_f4_tag;
            entry.f5.choice.f4.f1[0] = 1;
            entry.f5.choice.f4.f1[1] = static_cast<uint8_t>(i);
        }
    }
    return info;
}

} // namespace

// Takes no lock, since no other thread can hold the object yet. Members not set here, such as the
// loss statistics, start at zero from their initialisers in the class.
HubState::HubState(const HubOptions& options)
    : sensors(make_sensor_info(options)), device_info(make_device_info(options)) {
    config.f1 = 1;
    config.f2 = true;
    config.f3 = static_cast<float>(options.rate);
    config.f4 = 1.0F;
    config.f5 = 0.0F;
    copy_text(config.f6, sizeof config.f6, "simulated hub");

    dsp.entries_count = 2;
    dsp.entries[0] = {1, 1.0F, 0.0F, 64};
    dsp.entries[1] = {2, 0.5F, 0.25F, 128};

    filters.entries_count = 3;
    filters.entries[0] = {1, 1, 10.0F, 0.707F, 1.0F, 2, 0};
    filters.entries[1] = {2, 2, 200.0F, 0.707F, 1.0F, 2, 0};
    filters.entries[2] = {3, 3, 50.0F, 30.0F, 0.5F, 4, 1};

    // Without streams on the command line the hub streams 0:0 and 1:0 until told otherwise.
    if (options.streams.empty()) {
        selection.entries_count = 2;
        selection.entries[0] = {static_cast<uint8_t>(stream_slot(0, 0)), true, 0};
        selection.entries[1] = {static_cast<uint8_t>(stream_slot(1, 0)), true, 0};
    }
}

template <class Message, const pb_msgdesc_t* fields>
bool HubState::encode_value(uint8_t* out, size_t& length) {
    return encode_message(fields, *value_of<Message>(), out, length);
}

bool HubState::encode_record(uint8_t* out, size_t& length) {
    std::memcpy(out, device_info.data(), kDeviceInfoSize);
    length = kDeviceInfoSize;
    return true;
}

// The answer of every get command, from its row of the command list: a settings message is the
// hub's current value of the row's answer message, the raw record is the device information.
// Rows answered by an acknowledgement or by nothing have no entry.
#define PELK_HUB_ENCODER_Message(answer)                                                           \
    &HubState::encode_value<pelkwire_##answer, pelkwire_##answer##_fields>
#define PELK_HUB_ENCODER_Record(answer) &HubState::encode_record
#define PELK_HUB_ENCODER_Ack(answer) nullptr
#define PELK_HUB_ENCODER_Empty(answer) nullptr
const std::array<HubState::Encode, 256>& HubState::encoders() {
    static const std::array<Encode, 256> table = [] {
        std::array<Encode, 256> made{};
#define PELK_HUB_ENCODER(name, code, text, reply, request, answer, ...)                            \
    made[code] = PELK_HUB_ENCODER_##reply(answer);
        PELKQELTA_REQUESTS(PELK_HUB_ENCODER)
#undef PELK_HUB_ENCODER
        return made;
    }();
    return table;
}
#undef PELK_HUB_ENCODER_Message
#undef PELK_HUB_ENCODER_Record
#undef PELK_HUB_ENCODER_Ack
#undef PELK_HUB_ENCODER_Empty

bool HubState::encode_reply(uint8_t code, uint8_t* out, size_t& length) {
    const Encode encode = encoders()[code];
    if (encode == nullptr) return false;
    const std::lock_guard guard(lock);
    return (this->*encode)(out, length);
}

uint32_t HubState::selected_slots() {
    const std::lock_guard guard(lock);
    return enabled_slots(selection);
}

pelkwire_SensorEntry HubState::sensor_entry(size_t which) {
    const std::lock_guard guard(lock);
    // Wraps around, so a caller can pass a running counter: 4 gives entry 1. The count is never
    // zero, because the constructor sets it to 3 and store() keeps no sensor information.
    return sensors.entries[which % sensors.entries_count];
}

void HubState::count_sent_packets(uint32_t count) {
    const std::lock_guard guard(lock);
    losses.f1 += count;
}

void HubState::count_failed_send() {
    const std::lock_guard guard(lock);
    losses.f2 += 1;
}

void HubState::count_connection() {
    const std::lock_guard guard(lock);
    losses.f3 += 1;
}

} // namespace pelkqelta::hub
