#include "message_table.h"

#include "messages/message_fields.h"

#include <algorithm>
#include <array>
#include <cstddef>
#include <type_traits>
#include <utility>
#include <vector>

namespace pelkqelta::protocol {

namespace {

using pelkqelta::FieldHow;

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
    } else if constexpr (pelkqelta::is_message_v<V>) {
        member.kind = MemberKind::message;
        member.type = &message_type<V>();
    } else {
        static_assert(!std::is_same_v<V, V>, "a member type the JSON form does not know");
    }
    return member;
}

// The description of structure T, made from its fields: the alternatives of a union, which
// follow each other in the field list, become one `choice` member.
template <class T>
class Described {
  public:
    Described() {
        std::size_t fields = 0;
        pelkqelta::MessageFields<T>::each([&fields](const auto&) { ++fields; });
        // Alternatives are kept in place: the choice members' spans point into this vector.
        alternatives_.reserve(fields);
        pelkqelta::MessageFields<T>::each([this](const auto& field) { this->add(field); });
        type = {pelkqelta::MessageFields<T>::name, sizeof(T), members_};
    }
    Described(const Described&) = delete;
    Described& operator=(const Described&) = delete;

    MessageType type{};

  private:
    template <class Field>
    void add(const Field& field) {
        using V = typename Field::value_type;
        if constexpr (Field::how == FieldHow::plain) {
            members_.push_back(value_member<V>(field.name, field.offset));
        } else if constexpr (Field::how == FieldHow::optional) {
            Member member = value_member<V>(field.name, field.offset);
            member.kind = MemberKind::optional;
            member.lead = field.lead_offset;
            members_.push_back(member);
        } else if constexpr (Field::how == FieldHow::entries) {
            using Entry = std::remove_extent_t<V>;
            Member member{field.name, MemberKind::entries, field.offset, sizeof(V)};
            member.count = std::extent_v<V>;
            member.lead = field.lead_offset;
            member.type = &message_type<Entry>();
            members_.push_back(member);
        } else {
            if (members_.empty() || members_.back().kind != MemberKind::choice ||
                members_.back().name != field.group) {
                Member choice{field.group, MemberKind::choice, field.group_offset,
                              field.group_size};
                choice.lead = field.lead_offset;
                choice.alternatives = {alternatives_.data() + alternatives_.size(), 0};
                members_.push_back(choice);
            }
            Member alternative = value_member<V>(field.name, field.offset);
            alternative.tag = field.tag;
            alternatives_.push_back(alternative);
            std::span<const Member>& group = members_.back().alternatives;
            group = {group.data(), group.size() + 1};
        }
    }

    std::vector<Member> alternatives_;
    std::vector<Member> members_;
};

} // namespace

template <class T>
const MessageType& message_type() {
    static const Described<T> described;
    return described.type;
}

#define QELTA_MESSAGE_TYPE(T) template const MessageType& message_type<T>();
PELK_MESSAGE_LIST(QELTA_MESSAGE_TYPE)
#undef QELTA_MESSAGE_TYPE

std::span<const MessageType* const> message_types() {
#define QELTA_TYPE_ENTRY(T) &message_type<T>(),
    static const std::array types = {PELK_MESSAGE_LIST(QELTA_TYPE_ENTRY)};
#undef QELTA_TYPE_ENTRY
    return types;
}

const MessageType* find_message_type(std::string_view name) {
    const auto types = message_types();
    const auto found = std::find_if(types.begin(), types.end(),
                                    [name](const MessageType* type) { return type->name == name; });
    return found == types.end() ? nullptr : *found;
}

} // namespace pelkqelta::protocol
