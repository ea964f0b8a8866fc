#include "message_table.h"

#include <algorithm>
#include <array>
#include <cstddef>
#include <type_traits>
#include <utility>

namespace pelkqelta::protocol {

namespace {

// A member whose C type `V` alone says what it is.
template <class V>
Member value_member(std::string_view name, std::size_t offset) {
    Member member{name, MemberKind::boolean, offset, sizeof(V)};
    if constexpr (std::is_same_v<V, bool>) {
        member.kind = MemberKind::boolean;
    } else if constexpr (std::is_same_v<V, float>) {
        member.kind = MemberKind::real;
    } else if constexpr (std::is_same_v<V, int32_t>) {
        member.kind = MemberKind::signed_number;
    } else if constexpr (std::is_integral_v<V> && std::is_unsigned_v<V>) {
        member.kind = MemberKind::unsigned_number;
        member.width = sizeof(V);
    } else if constexpr (std::is_array_v<V> && std::is_same_v<std::remove_extent_t<V>, char>) {
        member.kind = MemberKind::text;
        member.count = std::extent_v<V>;
    } else if constexpr (std::is_array_v<V> && std::is_unsigned_v<std::remove_extent_t<V>>) {
        member.kind = MemberKind::fixed_array;
        member.width = sizeof(std::remove_extent_t<V>);
        member.count = std::extent_v<V>;
    } else if constexpr (std::is_class_v<V>) {
        member.kind = MemberKind::message;
        member.type = &message_type<V>();
    } else {
        static_assert(!std::is_same_v<V, V>, "a member type the JSON form does not know");
    }
    return member;
}

Member with_lead(Member member, MemberKind kind, std::size_t lead) {
    member.kind = kind;
    member.lead = lead;
    return member;
}

Member alternative(Member member, uint16_t tag) {
    member.tag = tag;
    return member;
}

Member choice_member(std::size_t offset, std::size_t size, std::size_t lead,
                     std::span<const Member> alternatives) {
    Member member{"choice", MemberKind::choice, offset, size};
    member.lead = lead;
    member.alternatives = alternatives;
    return member;
}

template <class T, class Array>
Member entries_member() {
    using Entry = std::remove_extent_t<Array>;
    Member member{"entries", MemberKind::entries, offsetof(T, entries), sizeof(Array)};
    member.count = std::extent_v<Array>;
    member.lead = offsetof(T, entries_count);
    member.type = &message_type<Entry>();
    return member;
}

} // namespace

#define QELTA_TYPE_OF(T, path) std::remove_cvref_t<decltype(std::declval<T&>().path)>
// A plain member, a nested structure, or a fixed array.
#define QELTA_FIELD(T, m) value_member<QELTA_TYPE_OF(T, m)>(#m, offsetof(T, m))
// A sub-message with its presence flag has_<m>.
#define QELTA_OPTIONAL(T, m)                                                                       \
    with_lead(QELTA_FIELD(T, m), MemberKind::optional, offsetof(T, has_##m))
// The repeated member `entries` with its count `entries_count`.
#define QELTA_ENTRIES(T) entries_member<T, QELTA_TYPE_OF(T, entries)>()
// Member m of the union `choice`, in use when which_choice is `tag`.
#define QELTA_ALTERNATIVE(T, m, tag)                                                               \
    alternative(value_member<QELTA_TYPE_OF(T, choice.m)>(#m, offsetof(T, choice.m)), tag)
// T's union `choice` with its tag which_choice; the alternatives are T##_alternatives().
#define QELTA_CHOICE(T)                                                                            \
    choice_member(offsetof(T, choice), sizeof(QELTA_TYPE_OF(T, choice)),                           \
                  offsetof(T, which_choice), T##_alternatives())
// The description of T, built once on first use from `...`, its members in structure order.
#define QELTA_DESCRIBE(T, ...)                                                                     \
    template <>                                                                                    \
    const MessageType& message_type<T>() {                                                         \
        static const Member members[] = {__VA_ARGS__};                                             \
        static const MessageType type{#T, sizeof(T), members};                                     \
        return type;                                                                               \
    }
// The alternatives of T's choice, in a function of their own for QELTA_CHOICE(T).
#define QELTA_ALTERNATIVES(T, ...)                                                                 \
    std::span<const Member> T##_alternatives() {                                                   \
        static const Member alternatives[] = {__VA_ARGS__};                                        \
        return alternatives;                                                                       \
    }

QELTA_DESCRIBE(Config, QELTA_FIELD(Config, f1), QELTA_FIELD(Config, f2), QELTA_FIELD(Config, f3),
               QELTA_FIELD(Config, f4), QELTA_FIELD(Config, f5), QELTA_FIELD(Config, f6))
QELTA_DESCRIBE(DspEntry, QELTA_FIELD(DspEntry, f1), QELTA_FIELD(DspEntry, f2),
               QELTA_FIELD(DspEntry, f3), QELTA_FIELD(DspEntry, f4))
QELTA_DESCRIBE(DspParameters, QELTA_ENTRIES(DspParameters))
QELTA_DESCRIBE(FilterBlock, QELTA_FIELD(FilterBlock, f1), QELTA_FIELD(FilterBlock, f2),
               QELTA_FIELD(FilterBlock, f3), QELTA_FIELD(FilterBlock, f4),
               QELTA_FIELD(FilterBlock, f5), QELTA_FIELD(FilterBlock, f6),
               QELTA_FIELD(FilterBlock, f7))
QELTA_DESCRIBE(FilterblockSettings, QELTA_ENTRIES(FilterblockSettings))
QELTA_DESCRIBE(ChannelEntry, QELTA_FIELD(ChannelEntry, f1), QELTA_FIELD(ChannelEntry, f2),
               QELTA_FIELD(ChannelEntry, f3))
QELTA_DESCRIBE(ChannelSelection, QELTA_ENTRIES(ChannelSelection))
QELTA_DESCRIBE(SensorControlF4, QELTA_FIELD(SensorControlF4, f1), QELTA_FIELD(SensorControlF4, f2),
               QELTA_FIELD(SensorControlF4, f3), QELTA_FIELD(SensorControlF4, f4))
QELTA_DESCRIBE(SensorControlF5, QELTA_FIELD(SensorControlF5, f1))

namespace {
QELTA_ALTERNATIVES(SensorControl, QELTA_ALTERNATIVE(SensorControl, f2, 2),
                   QELTA_ALTERNATIVE(SensorControl, f3, 3), QELTA_ALTERNATIVE(SensorControl, f4, 4),
                   QELTA_ALTERNATIVE(SensorControl, f5, 5))
} // namespace
QELTA_DESCRIBE(SensorControl, QELTA_FIELD(SensorControl, f1), QELTA_CHOICE(SensorControl))
QELTA_DESCRIBE(LossStats, QELTA_FIELD(LossStats, f1), QELTA_FIELD(LossStats, f2),
               QELTA_FIELD(LossStats, f3))
QELTA_DESCRIBE(SensorEntryF3, QELTA_FIELD(SensorEntryF3, f1), QELTA_FIELD(SensorEntryF3, f2),
               QELTA_FIELD(SensorEntryF3, f3))
QELTA_DESCRIBE(SensorEntryF4F1F3, QELTA_FIELD(SensorEntryF4F1F3, f1),
               QELTA_FIELD(SensorEntryF4F1F3, f2), QELTA_FIELD(SensorEntryF4F1F3, f3))
QELTA_DESCRIBE(SensorEntryF4F1F8, QELTA_FIELD(SensorEntryF4F1F8, f8),
               QELTA_FIELD(SensorEntryF4F1F8, f10))
QELTA_DESCRIBE(SensorEntryF4F1, QELTA_FIELD(SensorEntryF4F1, f1), QELTA_FIELD(SensorEntryF4F1, f2),
               QELTA_OPTIONAL(SensorEntryF4F1, f3), QELTA_OPTIONAL(SensorEntryF4F1, f4),
               QELTA_FIELD(SensorEntryF4F1, f5), QELTA_FIELD(SensorEntryF4F1, f6),
               QELTA_FIELD(SensorEntryF4F1, f7), QELTA_OPTIONAL(SensorEntryF4F1, f8),
               QELTA_OPTIONAL(SensorEntryF4F1, f9), QELTA_FIELD(SensorEntryF4F1, f10))

namespace {
QELTA_ALTERNATIVES(SensorEntryF4, QELTA_ALTERNATIVE(SensorEntryF4, f1, 1))
} // namespace
QELTA_DESCRIBE(SensorEntryF4, QELTA_CHOICE(SensorEntryF4))
QELTA_DESCRIBE(SensorEntryF5F4, QELTA_FIELD(SensorEntryF5F4, f1))
QELTA_DESCRIBE(SensorEntryF5F5, QELTA_FIELD(SensorEntryF5F5, f1), QELTA_FIELD(SensorEntryF5F5, f2),
               QELTA_FIELD(SensorEntryF5F5, f3), QELTA_FIELD(SensorEntryF5F5, f4),
               QELTA_FIELD(SensorEntryF5F5, f5))

namespace {
QELTA_ALTERNATIVES(SensorEntryF5, QELTA_ALTERNATIVE(SensorEntryF5, f4, 4),
                   QELTA_ALTERNATIVE(SensorEntryF5, f5, 5))
} // namespace
QELTA_DESCRIBE(SensorEntryF5, QELTA_FIELD(SensorEntryF5, f1), QELTA_FIELD(SensorEntryF5, f2),
               QELTA_FIELD(SensorEntryF5, f3), QELTA_CHOICE(SensorEntryF5))
QELTA_DESCRIBE(SensorEntry, QELTA_FIELD(SensorEntry, f1), QELTA_FIELD(SensorEntry, f2),
               QELTA_OPTIONAL(SensorEntry, f3), QELTA_OPTIONAL(SensorEntry, f4),
               QELTA_OPTIONAL(SensorEntry, f5))
QELTA_DESCRIBE(SensorInfo, QELTA_ENTRIES(SensorInfo))

std::span<const MessageType* const> message_types() {
    static const std::array<const MessageType*, 21> types = {&message_type<Config>(),
                                                             &message_type<DspEntry>(),
                                                             &message_type<DspParameters>(),
                                                             &message_type<FilterBlock>(),
                                                             &message_type<FilterblockSettings>(),
                                                             &message_type<ChannelEntry>(),
                                                             &message_type<ChannelSelection>(),
                                                             &message_type<SensorControlF4>(),
                                                             &message_type<SensorControlF5>(),
                                                             &message_type<SensorControl>(),
                                                             &message_type<LossStats>(),
                                                             &message_type<SensorEntryF3>(),
                                                             &message_type<SensorEntryF4F1F3>(),
                                                             &message_type<SensorEntryF4F1F8>(),
                                                             &message_type<SensorEntryF4F1>(),
                                                             &message_type<SensorEntryF4>(),
                                                             &message_type<SensorEntryF5F4>(),
                                                             &message_type<SensorEntryF5F5>(),
                                                             &message_type<SensorEntryF5>(),
                                                             &message_type<SensorEntry>(),
                                                             &message_type<SensorInfo>()};
    return types;
}

const MessageType* find_message_type(std::string_view name) {
    const auto types = message_types();
    const auto found = std::find_if(types.begin(), types.end(),
                                    [name](const MessageType* type) { return type->name == name; });
    return found == types.end() ? nullptr : *found;
}

} // namespace pelkqelta::protocol
