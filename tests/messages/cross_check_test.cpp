// An independent check of the message descriptions: random messages of every type go through
// our nanopb descriptions one way and the full Protocol Buffers runtime, generated from the same
// schema, the other way. Messages are made and compared through the member table, so every
// member of every structure takes part without being named here. Each side must read back exactly
// what the other wrote, field by field, and both must write the same bytes.
#include "full_runtime.h"
#include "message_table.h"
#include "messages/message_fields.h"
#include "messages/wire_types.h"

#include <bit>
#include <cstddef>
#include <cstring>
#include <gtest/gtest.h>
#include <ostream>
#include <pb_decode.h>
#include <pb_encode.h>
#include <random>
#include <string>
#include <vector>

using pelkqelta::Wire;
using pelkqelta::protocol::find_message_type;
using pelkqelta::protocol::Member;
using pelkqelta::protocol::MemberKind;
using pelkqelta::protocol::MessageType;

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
// Structures start all zero and are filled member by member, through the member table: writing
// a whole structure could copy a temporary's padding, which the byte-for-byte comparison would
// count.

template <class Value>
void store(uint8_t* place, Value value) {
    std::memcpy(place, &value, sizeof value);
}

// Any value of a narrower member: the low bytes of a value spread as above.
void store_number(uint8_t* place, std::size_t width, uint32_t value) {
    if (width == 1)
        store(place, static_cast<uint8_t>(value));
    else if (width == 2)
        store(place, static_cast<uint16_t>(value));
    else
        store(place, value);
}

void fill(Random& r, const MessageType& type, uint8_t* message);

void fill_value(Random& r, const Member& member, uint8_t* message) {
    uint8_t* place = message + member.offset;
    switch (member.kind) {
    case MemberKind::unsigned_number:
        store_number(place, member.width, r.u32());
        break;
    case MemberKind::signed_number:
        store(place, r.i32());
        break;
    case MemberKind::real:
        store(place, r.f32());
        break;
    case MemberKind::boolean:
        store(place, r.flag());
        break;
    case MemberKind::text:
        r.text(reinterpret_cast<char*>(place), member.count);
        break;
    case MemberKind::fixed_array:
        for (std::size_t i = 0; i < member.count; ++i)
            store_number(place + i * member.width, member.width, r.u32());
        break;
    case MemberKind::message:
        fill(r, *member.type, place);
        break;
    case MemberKind::optional: {
        const bool present = r.flag();
        store(message + member.lead, present);
        if (present) fill(r, *member.type, place);
        break;
    }
    case MemberKind::entries: {
        const auto count = static_cast<uint16_t>(r.pick(static_cast<uint32_t>(member.count) + 1));
        store(message + member.lead, count);
        for (std::size_t i = 0; i < count; ++i)
            fill(r, *member.type, place + i * member.type->size);
        break;
    }
    case MemberKind::choice: {
        // None, or one of the alternatives.
        const uint32_t pick = r.pick(static_cast<uint32_t>(member.alternatives.size()) + 1);
        const uint16_t which = pick == 0 ? 0 : member.alternatives[pick - 1].tag;
        store(message + member.lead, which);
        if (pick != 0) fill_value(r, member.alternatives[pick - 1], message);
        break;
    }
    }
}

void fill(Random& r, const MessageType& type, uint8_t* message) {
    for (const Member& member : type.members)
        fill_value(r, member, message);
}

// A message structure: its name (which finds it in the message table), size and nanopb description.
struct Case {
    std::string_view name;
    std::size_t size;
    const pb_msgdesc_t* fields;
};

// Tests are named after the message, so their parameter prints as its name.
void PrintTo(const Case& message, std::ostream* out) {
    *out << message.name;
}

std::vector<Case> every_message() {
    std::vector<Case> cases;
    pelkqelta::for_each_message([&cases](auto message) {
        using Message = typename decltype(message)::type;
        cases.push_back(
            {pelkqelta::MessageFields<Message>::name, sizeof(Message), Wire<Message>::fields});
    });
    return cases;
}

class CrossCheck : public testing::TestWithParam<Case> {};

// Both directions for `kRounds` random messages of one type.
TEST_P(CrossCheck, BothRuntimesReadWhatTheOtherWrote) {
    const Case& message = GetParam();
    const MessageType* type = find_message_type(message.name);
    ASSERT_NE(type, nullptr) << message.name;
    // Aligned for every member type, so nanopb may store into it as into the structure.
    alignas(std::max_align_t) uint8_t ours[1024];
    alignas(std::max_align_t) uint8_t decoded[sizeof ours];
    ASSERT_LE(message.size, sizeof ours);
    Random random;
    for (int round = 0; round < kRounds; ++round) {
        SCOPED_TRACE(testing::Message() << "round " << round);
        std::memset(ours, 0, sizeof ours);
        fill(random, *type, ours);

        // Ours encodes, the full runtime decodes.
        uint8_t buffer[1024];
        pb_ostream_t output = pb_ostream_from_buffer(buffer, sizeof buffer);
        ASSERT_TRUE(pb_encode(&output, message.fields, ours)) << PB_GET_ERROR(&output);
        const std::string encoded(reinterpret_cast<const char*>(buffer), output.bytes_written);
        expect_full_reads(encoded, *type, ours);

        // The full runtime encodes, ours decodes.
        const std::string serialized = full_encode(*type, ours);
        EXPECT_EQ(serialized, encoded) << "the two encodings differ";
        std::memset(decoded, 0, sizeof decoded);
        pb_istream_t input = pb_istream_from_buffer(
            reinterpret_cast<const uint8_t*>(serialized.data()), serialized.size());
        ASSERT_TRUE(pb_decode(&input, message.fields, decoded)) << PB_GET_ERROR(&input);
        expect_full_reads(serialized, *type, decoded);
        // Nothing else changed either: every byte is what the original held.
        EXPECT_EQ(std::memcmp(decoded, ours, message.size), 0);
        if (::testing::Test::HasFailure()) return;
    }
}

INSTANTIATE_TEST_SUITE_P(EveryMessage, CrossCheck, testing::ValuesIn(every_message()),
                         [](const testing::TestParamInfo<Case>& param) {
                             return std::string(param.param.name);
                         });

} // namespace
