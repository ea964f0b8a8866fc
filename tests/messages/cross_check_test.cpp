// An independent check of the message descriptions: random messages of every type go through
// our nanopb descriptions one way and the full Protocol Buffers runtime, generated from the same
// schema, the other way. Each side must read back exactly what the other wrote, field by field,
// and both must write the same bytes.
#include "full_runtime.h"
#include "messages/wire_types.h"
#include "pelkqelta.h"
#include "support/zeroed.h"

#include <bit>
#include <cstring>
#include <gtest/gtest.h>
#include <pb_decode.h>
#include <pb_encode.h>
#include <random>
#include <string>

using pelkqelta::Wire;
using pelkqelta::test::zeroed;

namespace {

constexpr int kRounds = 3000;

// Values spread over the varint lengths, with zeros (fields that are not written) common.
class Random {
  public:
    uint32_t u32() {
        switch (pick(6)) {
        case 0:
            return 0;
        case 1:
            return pick(128);
        case 2:
            return pick(1u << 14);
        case 3:
            return 0xFFFFFFFFu - pick(4);
        default:
            return static_cast<uint32_t>(engine());
        }
    }
    // Any value of a narrower member: the low bytes of a value spread as above.
    template <class Unsigned>
    Unsigned of_width() {
        return static_cast<Unsigned>(u32());
    }
    int32_t i32() { return static_cast<int32_t>(u32()); }
    bool flag() { return pick(2) == 1; }
    // Any bit pattern, NaNs and negative zero included.
    float f32() {
        return pick(5) == 0 ? 0.0f : std::bit_cast<float>(static_cast<uint32_t>(engine()));
    }
    // Printable ASCII, so the text is valid UTF-8 for the full runtime.
    void text(char* out, size_t capacity) {
        const size_t length = pick(static_cast<uint32_t>(capacity));
        for (size_t i = 0; i < length; ++i)
            out[i] = static_cast<char>(' ' + pick(95));
    }
    uint32_t pick(uint32_t bound) { return static_cast<uint32_t>(engine() % bound); }

  private:
    std::mt19937_64 engine{20261222};
};

// ---- random public structures ----
// Structures start all zero and are filled member by member: assigning a whole structure could
// copy a temporary's padding, which the byte-for-byte comparison would count.

void fill(Random& r, DspEntry& e) {
    e.f1 = r.of_width<uint8_t>();
    e.f2 = r.f32();
    e.f3 = r.f32();
    e.f4 = r.u32();
}
void fill(Random& r, FilterBlock& e) {
    e.f1 = r.of_width<uint8_t>();
    e.f2 = r.of_width<uint8_t>();
    e.f3 = r.f32();
    e.f4 = r.f32();
    e.f5 = r.f32();
    e.f6 = r.u32();
    e.f7 = r.u32();
}
void fill(Random& r, ChannelEntry& e) {
    e.f1 = r.of_width<uint8_t>();
    e.f2 = r.flag();
    e.f3 = r.u32();
}

void fill(Random& r, Config& m) {
    m.f1 = r.of_width<uint8_t>();
    m.f2 = r.flag();
    m.f3 = r.f32();
    m.f4 = r.f32();
    m.f5 = r.f32();
    r.text(m.f6, sizeof m.f6);
}

template <class Message>
void fill_entries(Random& r, Message& m) {
    constexpr size_t capacity = sizeof m.entries / sizeof m.entries[0];
    m.entries_count = static_cast<uint16_t>(r.pick(capacity + 1));
    for (size_t i = 0; i < m.entries_count; ++i)
        fill(r, m.entries[i]);
}
void fill(Random& r, DspParameters& m) {
    fill_entries(r, m);
}
void fill(Random& r, FilterblockSettings& m) {
    fill_entries(r, m);
}
void fill(Random& r, ChannelSelection& m) {
    fill_entries(r, m);
}

void fill(Random& r, SensorControl& m) {
    m.f1 = r.of_width<uint8_t>();
    const uint16_t choices[] = {0, 2, 3, 4, 5};
    m.which_choice = choices[r.pick(5)];
    switch (m.which_choice) {
    case 2:
        m.choice.f2 = r.i32();
        break;
    case 3:
        m.choice.f3 = r.of_width<uint8_t>();
        break;
    case 4:
        m.choice.f4.f1 = r.u32();
        m.choice.f4.f2 = r.of_width<uint8_t>();
        m.choice.f4.f3 = r.u32();
        m.choice.f4.f4 = r.u32();
        break;
    case 5:
        m.choice.f5 = {{r.of_width<uint8_t>(), r.of_width<uint8_t>()}};
        break;
    default:
        break;
    }
}

void fill(Random& r, LossStats& m) {
    m = {r.u32(), r.u32(), r.u32()};
}

void fill(Random& r, SensorEntryF4F1F3& m) {
    m = {r.of_width<uint16_t>(), r.of_width<uint8_t>(), r.of_width<uint8_t>()};
}
void fill(Random& r, SensorEntryF4F1F8& m) {
    for (uint16_t& value : m.f8)
        value = r.of_width<uint16_t>();
    for (uint16_t& value : m.f10)
        value = r.of_width<uint16_t>();
}
void fill(Random& r, SensorEntryF4F1& m) {
    r.text(m.f1, sizeof m.f1);
    r.text(m.f2, sizeof m.f2);
    if ((m.has_f3 = r.flag())) fill(r, m.f3);
    if ((m.has_f4 = r.flag())) fill(r, m.f4);
    for (uint8_t& value : m.f5)
        value = r.of_width<uint8_t>();
    m.f6 = r.u32();
    m.f7 = r.u32();
    if ((m.has_f8 = r.flag())) fill(r, m.f8);
    if ((m.has_f9 = r.flag())) fill(r, m.f9);
    m.f10 = r.flag();
}
void fill(Random& r, SensorEntry& m) {
    m.f1 = r.u32();
    m.f2 = r.u32();
    if ((m.has_f3 = r.flag())) {
        m.f3.f1 = r.u32();
        m.f3.f2 = r.of_width<uint16_t>();
        m.f3.f3 = r.u32();
    }
    if ((m.has_f4 = r.flag())) {
        m.f4.which_choice = static_cast<uint16_t>(r.pick(2));
        if (m.f4.which_choice == 1) fill(r, m.f4.choice.f1);
    }
    if ((m.has_f5 = r.flag())) {
        m.f5.f1 = r.u32();
        m.f5.f2 = r.u32();
        m.f5.f3 = r.u32();
        const uint16_t choices[] = {0, 4, 5};
        m.f5.which_choice = choices[r.pick(3)];
        if (m.f5.which_choice == 4) {
            m.f5.choice.f4 = {{r.of_width<uint8_t>(), r.of_width<uint8_t>()}};
        } else if (m.f5.which_choice == 5) {
            SensorEntryF5F5& inner = m.f5.choice.f5;
            inner.f1 = r.u32();
            inner.f2 = r.u32();
            inner.f3 = r.u32();
            inner.f4 = r.of_width<uint8_t>();
            inner.f5 = r.of_width<uint8_t>();
        }
    }
}
void fill(Random& r, SensorInfo& m) {
    fill_entries(r, m);
}

// Both directions for `kRounds` random messages of one type.
template <class Message>
void cross_check() {
    Random random;
    for (int round = 0; round < kRounds; ++round) {
        SCOPED_TRACE(testing::Message() << "round " << round);
        Message ours = zeroed<Message>();
        fill(random, ours);

        // Ours encodes, the full runtime decodes.
        uint8_t buffer[1024];
        pb_ostream_t output = pb_ostream_from_buffer(buffer, sizeof buffer);
        ASSERT_TRUE(pb_encode(&output, Wire<Message>::fields, &ours)) << PB_GET_ERROR(&output);
        const std::string encoded(reinterpret_cast<const char*>(buffer), output.bytes_written);
        expect_full_reads(encoded, ours);

        // The full runtime encodes, ours decodes.
        const std::string serialized = full_encode(ours);
        EXPECT_EQ(serialized, encoded) << "the two encodings differ";
        Message decoded = zeroed<Message>();
        pb_istream_t input = pb_istream_from_buffer(
            reinterpret_cast<const uint8_t*>(serialized.data()), serialized.size());
        ASSERT_TRUE(pb_decode(&input, Wire<Message>::fields, &decoded)) << PB_GET_ERROR(&input);
        expect_full_reads(serialized, decoded);
        // Nothing else changed either: every byte is what the original held.
        EXPECT_EQ(std::memcmp(&decoded, &ours, sizeof ours), 0);
        if (::testing::Test::HasFailure()) return;
    }
}

} // namespace

#define PELK_CROSS_CHECK_TEST(Type)                                                                \
    TEST(CrossCheck, Type) {                                                                       \
        cross_check<Type>();                                                                       \
    }
PELK_CROSS_CHECKED(PELK_CROSS_CHECK_TEST)
