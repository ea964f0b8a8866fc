// The generated nanopb types behind each public message structure, and the proof that they are
// laid out alike: nanopb encodes straight from the caller's structure and a decoded message
// reaches the caller by one copy of its bytes, so a layout difference would corrupt data silently.
// Every file that hands a public structure to nanopb includes this header, so the proof holds
// wherever the two are mixed.
#pragma once

#include "hub_messages.pb.h"
#include "messages/message_members.h"
#include "pelkqelta.h"

#include <cstddef>
#include <type_traits>
#include <utility>

namespace pelkqelta {

// Wire<T>::type is the generated counterpart of T; for a message, Wire<T>::fields is its nanopb
// description. Numbers, flags and texts are their own counterparts.
template <class Public>
struct Wire {
    using type = Public;
};
template <class Public, size_t Count>
struct Wire<Public[Count]> {
    using type = typename Wire<Public>::type[Count];
};

#define PELK_WIRE_OF(Type)                                                                         \
    template <>                                                                                    \
    struct Wire<Type> {                                                                            \
        using type = pelkwire_##Type;                                                              \
        static constexpr const pb_msgdesc_t* fields = &pelkwire_##Type##_msg;                      \
    };
PELK_MESSAGE_LIST(PELK_WIRE_OF)
#undef PELK_WIRE_OF

namespace layout {

template <class Public>
using WireType = typename Wire<Public>::type;

#define PELK_SAME_MESSAGE(Type)                                                                    \
    static_assert(sizeof(Type) == sizeof(WireType<Type>), #Type ": size differs");                 \
    static_assert(alignof(Type) == alignof(WireType<Type>), #Type ": alignment differs");
PELK_MESSAGE_LIST(PELK_SAME_MESSAGE)
#undef PELK_SAME_MESSAGE

// A member lies at the same offset with the same size in both, and its type is the public
// counterpart of the generated member's type (which also covers array element counts and the
// element types of nested messages).
#define PELK_SAME_PLACE(Type, member)                                                              \
    static_assert(offsetof(Type, member) == offsetof(WireType<Type>, member),                      \
                  #Type "." #member ": offset differs");                                           \
    static_assert(sizeof(std::declval<Type&>().member) ==                                          \
                      sizeof(std::declval<WireType<Type>&>().member),                              \
                  #Type "." #member ": size differs");
#define PELK_SAME_MEMBER(Type, member)                                                             \
    PELK_SAME_PLACE(Type, member)                                                                  \
    static_assert(                                                                                 \
        std::is_same_v<WireType<std::remove_reference_t<decltype(std::declval<Type&>().member)>>,  \
                       std::remove_reference_t<decltype(std::declval<WireType<Type>&>().member)>>, \
        #Type "." #member ": type differs");
PELK_MEMBER_LIST(PELK_SAME_MEMBER, PELK_SAME_PLACE)
#undef PELK_SAME_MEMBER
#undef PELK_SAME_PLACE

} // namespace layout
} // namespace pelkqelta
