// One description of every message structure of pelkqelta.h: each member's name, kind, place
// and limits. The JSON form (message_json.h) and the Python message classes are both driven by
// it, so neither repeats a structure member by member.
//
// The members are the schema's fields, as nanopb's generator lists them; offsets and sizes come
// from the compiler (offsetof, sizeof) and each member's kind is deduced from its C type, so
// nothing here is written per structure or per member.
#ifndef PELKQELTA_PROTOCOL_MESSAGE_TABLE_H
#define PELKQELTA_PROTOCOL_MESSAGE_TABLE_H

#include "pelkqelta.h"

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace pelkqelta::protocol {

enum class MemberKind {
    unsigned_number, // uint8_t, uint16_t or uint32_t: `width` bytes
    signed_number,   // int32_t
    real,            // float
    boolean,         // bool
    text,            // char[capacity], NUL-terminated
    fixed_array,     // `count` unsigned numbers of `width` bytes, always all of them
    message,         // a nested structure of `type`
    optional,        // has_<name> at `lead`, then a structure of `type`
    entries,         // entries_count at `lead`, then up to `count` structures of `type`
    choice,          // which_choice at `lead`, then the union of `alternatives`
};

struct MessageType;

struct Member {
    std::string_view name;
    MemberKind kind;
    std::size_t offset = 0; // of the value itself (array, structure or union)
    std::size_t size = 0;   // of the whole value
    std::size_t width = 0;  // bytes of one number (unsigned, fixed arrays)
    std::size_t count = 0;  // text capacity, fixed-array length or entries capacity
    std::size_t lead = 0;   // offset of the presence flag, the count or the tag
    const MessageType* type = nullptr;
    uint16_t tag = 0;                       // for an alternative: the which_choice naming it
    std::span<const Member> alternatives{}; // for a choice
};

struct MessageType {
    std::string_view name; // the C structure's name
    std::size_t size;
    std::span<const Member> members;
};

// Every structure, leaves before the structures that hold them.
std::span<const MessageType* const> message_types();

// The description of structure T, for every message structure of pelkqelta.h.
template <class T>
const MessageType& message_type();

// The structure called `name`, or nullptr.
const MessageType* find_message_type(std::string_view name);

} // namespace pelkqelta::protocol

#endif
