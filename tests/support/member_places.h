// Where every message structure and each of its members sits, as this compiler lays them out:
// the rows that layout and description tests hold their own tables against. Header only, built
// from the shared member list, so a test needs nothing linked for it.
#pragma once

#include "messages/message_members.h"
#include "pelkqelta.h"

#include <cstddef>
#include <map>
#include <string>
#include <utility>

namespace pelkqelta::test {

using Place = std::pair<std::size_t, std::size_t>; // offset, size

// "Type" -> {0, sizeof(Type)}, "Type.member" -> {offsetof, sizeof}.
inline std::map<std::string, Place> member_places() {
    std::map<std::string, Place> rows;
#define MESSAGE_ROW(Type) rows[#Type] = {0, sizeof(Type)};
#define MEMBER_ROW(Type, member)                                                                   \
    rows[#Type "." #member] = {offsetof(Type, member), sizeof(std::declval<Type&>().member)};
    PELK_MESSAGE_LIST(MESSAGE_ROW)
    PELK_MEMBER_LIST(MEMBER_ROW, MEMBER_ROW)
#undef MEMBER_ROW
#undef MESSAGE_ROW
    return rows;
}

} // namespace pelkqelta::test
