#include "message_json.h"

#include "text_json.h"

#include <algorithm>
#include <string>

namespace pelkqelta::protocol {

uint64_t load_unsigned(const unsigned char* data, std::size_t width) {
    uint8_t u8;
    uint16_t u16;
    uint32_t u32;
    switch (width) {
    case 1:
        std::memcpy(&u8, data, 1);
        return u8;
    case 2:
        std::memcpy(&u16, data, 2);
        return u16;
    default:
        std::memcpy(&u32, data, 4);
        return u32;
    }
}

uint64_t width_max(std::size_t width) {
    return width >= 8 ? UINT64_MAX : (uint64_t{1} << (8 * width)) - 1;
}

namespace {

void store_unsigned(unsigned char* data, std::size_t width, uint64_t value) {
    const auto u8 = static_cast<uint8_t>(value);
    const auto u16 = static_cast<uint16_t>(value);
    const auto u32 = static_cast<uint32_t>(value);
    switch (width) {
    case 1:
        std::memcpy(data, &u8, 1);
        break;
    case 2:
        std::memcpy(data, &u16, 2);
        break;
    default:
        std::memcpy(data, &u32, 4);
        break;
    }
}

// The alternative of `choice` that `tag` names, or nullptr (a tag that names none writes none).
const Member* alternative_of(const Member& choice, uint64_t tag) {
    for (const Member& alternative : choice.alternatives)
        if (alternative.tag == tag) return &alternative;
    return nullptr;
}

Json value_json(const Member& member, const unsigned char* data) {
    switch (member.kind) {
    case MemberKind::unsigned_number:
        return Json(load_unsigned(data, member.width));
    case MemberKind::signed_number: {
        int32_t value;
        std::memcpy(&value, data, sizeof value);
        return Json(value);
    }
    case MemberKind::real: {
        float value;
        std::memcpy(&value, data, sizeof value);
        return float_value(value);
    }
    case MemberKind::boolean:
        return Json(*data != 0);
    case MemberKind::text:
        return text_json(reinterpret_cast<const char*>(data), member.count);
    case MemberKind::fixed_array: {
        Json array = Json::array();
        for (std::size_t i = 0; i < member.count; ++i)
            array.push_back(load_unsigned(data + i * member.width, member.width));
        return array;
    }
    case MemberKind::message:
    case MemberKind::optional:
        return structure_json(*member.type, data);
    case MemberKind::entries:
    case MemberKind::choice:
        break; // written by structure_json, which knows their count or tag
    }
    return Json();
}

void read_value(const Member& member, const Json& value, const std::string& path,
                unsigned char* data, bool merge);

void read_object(const MessageType& type, const Json& value, const std::string& path,
                 unsigned char* base, bool merge) {
    const auto members = type.members;
    const ObjectReader reader(value, path, members.size(),
                              [members](std::size_t i) { return members[i].name; });
    for (const Member& member : members) {
        if (!reader.has(member.name)) continue;
        const Json& item = reader.at(member.name);
        const std::string item_path = reader.path_of(member.name);
        unsigned char* data = base + member.offset;
        switch (member.kind) {
        case MemberKind::optional:
            if (!merge || base[member.lead] == 0) std::memset(data, 0, member.size);
            base[member.lead] = 1;
            read_object(*member.type, item, item_path, data, merge);
            break;
        case MemberKind::entries: {
            const uint16_t count = static_cast<uint16_t>(load_unsigned(base + member.lead, 2));
            const std::size_t element = member.size / member.count;
            ObjectReader::check_array(item, item_path, member.count, false);
            const std::size_t current = merge ? std::min<std::size_t>(count, member.count) : 0;
            for (std::size_t i = current; i < item.size(); ++i)
                std::memset(data + i * element, 0, element);
            for (std::size_t i = 0; i < item.size(); ++i)
                read_object(*member.type, item[i], reader.element_path(member.name, i),
                            data + i * element, merge);
            store_unsigned(base + member.lead, 2, std::max(current, item.size()));
            break;
        }
        case MemberKind::choice: {
            const auto alternatives = member.alternatives;
            const ObjectReader choice(
                item, item_path, alternatives.size(),
                [alternatives](std::size_t i) { return alternatives[i].name; });
            if (item.size() != 1) {
                std::string names;
                for (const Member& alternative : alternatives)
                    names += (names.empty() ? "" : ", ") + std::string(alternative.name);
                throw InputError(item_path, "must hold exactly one of " + names);
            }
            const Member* chosen = nullptr;
            for (const Member& alternative : alternatives)
                if (item.begin().key() == alternative.name) chosen = &alternative;
            const bool same = merge && load_unsigned(base + member.lead, 2) == chosen->tag;
            if (!same) std::memset(data, 0, member.size);
            store_unsigned(base + member.lead, 2, chosen->tag);
            read_value(*chosen, choice.at(chosen->name), choice.path_of(chosen->name),
                       base + chosen->offset, same);
            break;
        }
        default:
            read_value(member, item, item_path, data, merge);
            break;
        }
    }
}

void read_value(const Member& member, const Json& value, const std::string& path,
                unsigned char* data, bool merge) {
    switch (member.kind) {
    case MemberKind::unsigned_number:
        store_unsigned(data, member.width,
                       ObjectReader::unsigned_value(value, path, width_max(member.width)));
        break;
    case MemberKind::signed_number: {
        const int32_t number = int32_of(value, path);
        std::memcpy(data, &number, sizeof number);
        break;
    }
    case MemberKind::real: {
        const float number = float_of(value, path);
        std::memcpy(data, &number, sizeof number);
        break;
    }
    case MemberKind::boolean:
        *data = bool_of(value, path) ? 1 : 0;
        break;
    case MemberKind::text: {
        const std::string text = text_bytes(value, path, member.count - 1);
        std::memset(data, 0, member.count);
        std::memcpy(data, text.data(), text.size());
        break;
    }
    case MemberKind::fixed_array:
        ObjectReader::check_array(value, path, member.count, true);
        for (std::size_t i = 0; i < member.count; ++i)
            store_unsigned(data + i * member.width, member.width,
                           ObjectReader::unsigned_value(value[i],
                                                        path + "[" + std::to_string(i) + "]",
                                                        width_max(member.width)));
        break;
    case MemberKind::message:
        read_object(*member.type, value, path, data, merge);
        break;
    case MemberKind::optional:
    case MemberKind::entries:
    case MemberKind::choice:
        break; // read by read_object, which owns their flag, count or tag
    }
}

} // namespace

Json structure_json(const MessageType& type, const void* data) {
    const auto* base = static_cast<const unsigned char*>(data);
    Json object = Json::object();
    for (const Member& member : type.members) {
        const unsigned char* value = base + member.offset;
        switch (member.kind) {
        case MemberKind::optional:
            if (base[member.lead] != 0)
                object[std::string(member.name)] = value_json(member, value);
            break;
        case MemberKind::entries: {
            Json array = Json::array();
            const std::size_t count =
                std::min<std::size_t>(load_unsigned(base + member.lead, 2), member.count);
            const std::size_t element = member.size / member.count;
            for (std::size_t i = 0; i < count; ++i)
                array.push_back(structure_json(*member.type, value + i * element));
            object[std::string(member.name)] = std::move(array);
            break;
        }
        case MemberKind::choice:
            if (const Member* chosen = alternative_of(member, load_unsigned(base + member.lead, 2)))
                object[std::string(member.name)] =
                    Json{{std::string(chosen->name), value_json(*chosen, base + chosen->offset)}};
            break;
        default:
            object[std::string(member.name)] = value_json(member, value);
            break;
        }
    }
    return object;
}

void read_structure(const MessageType& type, const Json& value, void* out) {
    std::memset(out, 0, type.size);
    read_object(type, value, "", static_cast<unsigned char*>(out), false);
}

void merge_structure(const MessageType& type, const Json& value, void* out) {
    read_object(type, value, "", static_cast<unsigned char*>(out), true);
}

} // namespace pelkqelta::protocol
