// The full Protocol Buffers runtime's side of the cross-check: it encodes public structures and
// compares what it decodes with them, field by field (floats bitwise). Kept apart from nanopb,
// whose C++ support claims the name that the schema's option extension also takes.
#include "full_runtime.h"

#include "full/hub_messages.pb.h"

#include <cstring>
#include <gtest/gtest.h>
#include <memory>

using google::protobuf::FieldDescriptor;
using google::protobuf::Message;
using google::protobuf::Reflection;
using pelkqelta::protocol::Member;
using pelkqelta::protocol::MemberKind;
using pelkqelta::protocol::MessageType;

namespace {

const uint8_t* at(const void* message, std::size_t offset) {
    return static_cast<const uint8_t*>(message) + offset;
}

// A number of `width` bytes at `place`, as the machine stores it.
uint32_t number_at(const uint8_t* place, std::size_t width) {
    switch (width) {
    case 1:
        return *place;
    case 2: {
        uint16_t value;
        std::memcpy(&value, place, sizeof value);
        return value;
    }
    default: {
        uint32_t value;
        std::memcpy(&value, place, sizeof value);
        return value;
    }
    }
}

uint32_t bits_at(const uint8_t* place) {
    return number_at(place, 4);
}

std::string text_at(const uint8_t* place, std::size_t capacity) {
    const char* chars = reinterpret_cast<const char*>(place);
    return std::string(chars, strnlen(chars, capacity));
}

const FieldDescriptor* field_of(const Message& message, const Member& member) {
    const FieldDescriptor* field =
        message.GetDescriptor()->FindFieldByName(std::string(member.name));
    EXPECT_NE(field, nullptr) << message.GetTypeName() << " has no field " << member.name;
    return field;
}

// ---- public structure -> full runtime message ----

void put(const MessageType& type, const void* in, Message& out);

// A member that is a value of its own (not a flag, count or union): a number, flag, text,
// fixed array or nested structure.
void put_value(const Member& member, const void* in, Message& out) {
    if (member.kind == MemberKind::choice) {
        for (const Member& alternative : member.alternatives)
            if (alternative.tag == number_at(at(in, member.lead), 2))
                put_value(alternative, in, out);
        return;
    }
    const FieldDescriptor* field = field_of(out, member);
    if (field == nullptr) return;
    const Reflection& reflection = *out.GetReflection();
    const uint8_t* place = at(in, member.offset);
    switch (member.kind) {
    case MemberKind::unsigned_number:
        reflection.SetUInt32(&out, field, number_at(place, member.width));
        break;
    case MemberKind::signed_number:
        reflection.SetInt32(&out, field, static_cast<int32_t>(number_at(place, 4)));
        break;
    case MemberKind::real: {
        float value;
        std::memcpy(&value, place, sizeof value);
        reflection.SetFloat(&out, field, value);
        break;
    }
    case MemberKind::boolean:
        reflection.SetBool(&out, field, *place != 0);
        break;
    case MemberKind::text:
        reflection.SetString(&out, field, text_at(place, member.count));
        break;
    case MemberKind::fixed_array:
        for (std::size_t i = 0; i < member.count; ++i)
            reflection.AddUInt32(&out, field, number_at(place + i * member.width, member.width));
        break;
    case MemberKind::message:
        put(*member.type, place, *reflection.MutableMessage(&out, field));
        break;
    case MemberKind::optional:
        if (*at(in, member.lead) != 0)
            put(*member.type, place, *reflection.MutableMessage(&out, field));
        break;
    case MemberKind::entries:
        for (uint32_t i = 0; i < number_at(at(in, member.lead), 2); ++i)
            put(*member.type, place + i * member.type->size, *reflection.AddMessage(&out, field));
        break;
    case MemberKind::choice:
        break;
    }
}

void put(const MessageType& type, const void* in, Message& out) {
    for (const Member& member : type.members)
        put_value(member, in, out);
}

// ---- field-by-field comparison of a full runtime message with a public structure ----

void expect_same(const Message& full, const MessageType& type, const void* ours);

void expect_same_value(const Message& full, const Member& member, const void* ours) {
    const Reflection& reflection = *full.GetReflection();
    const uint8_t* place = at(ours, member.offset);
    if (member.kind == MemberKind::choice) {
        const auto* group = full.GetDescriptor()->FindOneofByName(std::string(member.name));
        ASSERT_NE(group, nullptr) << member.name;
        const FieldDescriptor* set = reflection.GetOneofFieldDescriptor(full, group);
        const uint32_t which = number_at(at(ours, member.lead), 2);
        ASSERT_EQ(set == nullptr ? 0u : static_cast<uint32_t>(set->number()), which) << member.name;
        for (const Member& alternative : member.alternatives)
            if (alternative.tag == which) expect_same_value(full, alternative, ours);
        return;
    }
    const FieldDescriptor* field = field_of(full, member);
    if (field == nullptr) return;
    SCOPED_TRACE(testing::Message() << full.GetTypeName() << "." << member.name);
    switch (member.kind) {
    case MemberKind::unsigned_number:
        EXPECT_EQ(reflection.GetUInt32(full, field), number_at(place, member.width));
        break;
    case MemberKind::signed_number:
        EXPECT_EQ(reflection.GetInt32(full, field), static_cast<int32_t>(number_at(place, 4)));
        break;
    case MemberKind::real: {
        const float value = reflection.GetFloat(full, field);
        uint32_t bits;
        std::memcpy(&bits, &value, sizeof bits);
        EXPECT_EQ(bits, bits_at(place));
        break;
    }
    case MemberKind::boolean:
        EXPECT_EQ(reflection.GetBool(full, field), *place != 0);
        break;
    case MemberKind::text:
        EXPECT_EQ(reflection.GetString(full, field), text_at(place, member.count));
        break;
    case MemberKind::fixed_array:
        ASSERT_EQ(static_cast<std::size_t>(reflection.FieldSize(full, field)), member.count);
        for (std::size_t i = 0; i < member.count; ++i)
            EXPECT_EQ(reflection.GetRepeatedUInt32(full, field, static_cast<int>(i)),
                      number_at(place + i * member.width, member.width));
        break;
    case MemberKind::message:
        expect_same(reflection.GetMessage(full, field), *member.type, place);
        break;
    case MemberKind::optional:
        ASSERT_EQ(reflection.HasField(full, field), *at(ours, member.lead) != 0);
        if (reflection.HasField(full, field))
            expect_same(reflection.GetMessage(full, field), *member.type, place);
        break;
    case MemberKind::entries: {
        const uint32_t count = number_at(at(ours, member.lead), 2);
        ASSERT_EQ(static_cast<uint32_t>(reflection.FieldSize(full, field)), count);
        for (uint32_t i = 0; i < count; ++i) {
            SCOPED_TRACE(i);
            expect_same(reflection.GetRepeatedMessage(full, field, static_cast<int>(i)),
                        *member.type, place + i * member.type->size);
        }
        break;
    }
    case MemberKind::choice:
        break;
    }
}

void expect_same(const Message& full, const MessageType& type, const void* ours) {
    for (const Member& member : type.members)
        expect_same_value(full, member, ours);
}

// A new, empty full runtime message of the type named like the structure.
std::unique_ptr<Message> full_message(const MessageType& type) {
    const auto* descriptor =
        pelkwire::Config::descriptor()->file()->FindMessageTypeByName(std::string(type.name));
    if (descriptor == nullptr) return nullptr;
    return std::unique_ptr<Message>(
        google::protobuf::MessageFactory::generated_factory()->GetPrototype(descriptor)->New());
}

} // namespace

std::string full_encode(const MessageType& type, const void* message) {
    const auto full = full_message(type);
    if (full == nullptr) {
        ADD_FAILURE() << "the schema has no message " << type.name;
        return {};
    }
    put(type, message, *full);
    return full->SerializeAsString();
}

void expect_full_reads(const std::string& bytes, const MessageType& type, const void* ours) {
    const auto full = full_message(type);
    ASSERT_NE(full, nullptr) << "the schema has no message " << type.name;
    ASSERT_TRUE(full->ParseFromString(bytes));
    expect_same(*full, type, ours);
}
