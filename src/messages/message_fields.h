// The schema's fields of each public message structure, walked at compile time: code that
// treats every member alike (the JSON and Python member table, the tests' converters to other
// runtimes) visits the fields of a structure instead of naming them one by one, so a member
// added to the schema and the public header reaches it with no further line.
//
// MessageFields<T>::each(visit) calls visit(field) once per field of T, in structure order;
// each field is a MessageField of its own type, so `visit` is a generic lambda.
// MessageFields<T>::name is the structure's name.
#pragma once

#include "messages/message_members.h"
#include "pelkqelta.h"

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <type_traits>
#include <utility>

namespace pelkqelta {

enum class FieldHow {
    plain,       // a number, flag, text, nested message or fixed array
    optional,    // a nested message with its presence flag has_<name>
    entries,     // a repeated message with its count <name>_count
    alternative, // a member of a union, with the union's selector which_<group>
};

// One field of message structure `Message`, whose member (or union alternative) is a `Value`.
template <class Message, FieldHow How, class Value>
struct MessageField {
    static constexpr FieldHow how = How;
    using value_type = Value;

    std::string_view name;  // the member's own name ("f2")
    std::string_view group; // the union's name for an alternative ("choice"), else `name`
    uint16_t tag;
    std::size_t offset;       // of the value
    std::size_t lead_offset;  // of the flag, count or selector; of the value for a plain field
    std::size_t group_offset; // of the union holding an alternative, else of the value
    std::size_t group_size;   // of that union, else of the value
};

template <class T>
struct MessageFields; // defined for every message structure below

template <class T>
inline constexpr bool is_message_v = false;

// Where a field's value and its flag, count or selector are, by the field's kind.
#define PELK_PATH_plain_(group, name) name
#define PELK_PATH_optional_(group, name) name
#define PELK_PATH_entries_(group, name) name
#define PELK_PATH_alternative_(group, name) group.name
#define PELK_LEAD_plain_(group, name) name
#define PELK_LEAD_optional_(group, name) has_##name
#define PELK_LEAD_entries_(group, name) name##_count
#define PELK_LEAD_alternative_(group, name) which_##group

#define PELK_VISIT_FIELD_(visit, Type, how, group, name, tag)                                      \
    visit(::pelkqelta::MessageField<                                                               \
          Type, ::pelkqelta::FieldHow::how,                                                        \
          std::remove_cvref_t<decltype(std::declval<Type&>().PELK_PATH_##how##_(group, name))>>{   \
        #name, #group, tag, offsetof(Type, PELK_PATH_##how##_(group, name)),                       \
        offsetof(Type, PELK_LEAD_##how##_(group, name)), offsetof(Type, group),                    \
        sizeof(std::declval<Type&>().group)});

#define PELK_MESSAGE_FIELDS_(Type)                                                                 \
    template <>                                                                                    \
    struct MessageFields<Type> {                                                                   \
        static constexpr std::string_view name = #Type;                                            \
        template <class Visit>                                                                     \
        static void each(Visit&& visit) {                                                          \
            PELK_FIELD_LIST(Type, PELK_VISIT_FIELD_, visit)                                        \
        }                                                                                          \
    };                                                                                             \
    template <>                                                                                    \
    inline constexpr bool is_message_v<Type> = true;
PELK_MESSAGE_LIST(PELK_MESSAGE_FIELDS_)
#undef PELK_MESSAGE_FIELDS_
#undef PELK_VISIT_FIELD_
#undef PELK_PATH_plain_
#undef PELK_PATH_optional_
#undef PELK_PATH_entries_
#undef PELK_PATH_alternative_
#undef PELK_LEAD_plain_
#undef PELK_LEAD_optional_
#undef PELK_LEAD_entries_
#undef PELK_LEAD_alternative_

// visit(std::type_identity<T>{}) for each message structure, leaves first.
template <class Visit>
void for_each_message(Visit&& visit) {
#define PELK_VISIT_MESSAGE_(Type) visit(std::type_identity<Type>{});
    PELK_MESSAGE_LIST(PELK_VISIT_MESSAGE_)
#undef PELK_VISIT_MESSAGE_
}

} // namespace pelkqelta
