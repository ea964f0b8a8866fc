#include "message_json_parser.h"

#include "message_json.h"

#include <cmath>
#include <limits>
#include <span>
#include <string>
#include <vector>

namespace pelkqelta::protocol {

std::string too_long_reason() {
    return "more than " + std::to_string(max_message_json_bytes) +
           " bytes (1 MiB), the most JSON text of one message";
}

namespace {

// What the value at a place in the text should be, as far as parsing needs to know.
enum class Shape {
    structure,   // an object of `type`'s members
    choice,      // an object of `member`'s alternatives
    entries,     // an array of structures of `type`
    fixed_array, // an array of whole numbers of `member`
    whole,       // a whole number of `member`
    real,        // a float: a number or {"bits": ...}
    text,        // a text: a string or {"hex": ...}
    other,       // anything else: its checks are read_structure's
};

struct Expected {
    Shape shape = Shape::other;
    const MessageType* type = nullptr;
    const Member* member = nullptr;
};

Expected expected_of(const Member& member) {
    switch (member.kind) {
    case MemberKind::message:
    case MemberKind::optional:
        return {Shape::structure, member.type, nullptr};
    case MemberKind::entries:
        return {Shape::entries, member.type, nullptr};
    case MemberKind::choice:
        return {Shape::choice, nullptr, &member};
    case MemberKind::fixed_array:
        return {Shape::fixed_array, nullptr, &member};
    case MemberKind::unsigned_number:
    case MemberKind::signed_number:
        return {Shape::whole, nullptr, &member};
    case MemberKind::real:
        return {Shape::real, nullptr, nullptr};
    case MemberKind::text:
        return {Shape::text, nullptr, nullptr};
    case MemberKind::boolean:
        break;
    }
    return {};
}

std::string range_of(const Member& member) {
    return member.kind == MemberKind::signed_number ? std::string(int32_range)
                                                    : unsigned_range(width_max(member.width));
}

// An object or array whose contents are kept, open in the text.
struct Frame {
    Json* value;
    std::string path;
    // Objects: the names they may hold, as members (structures, choices) or as the one name of
    // the object form of a float or a text.
    std::span<const Member> members;
    std::string_view only_name;
    // Arrays: what every element should be.
    Expected element;
    std::size_t elements = 0;
};

// Builds the value of the text as a JSON document, checking names and numbers against the
// structure on the way. Each container is filled only while it is the innermost one open, so a
// pointer to it stays valid for as long as its frame.
//
// A container where the structure has no container of its kind (an object for a number, an
// array for a structure, anything inside those) is refused later by its type alone, so it is
// kept empty and its contents are only counted through: storing them, or the paths of members
// nested a hundred thousand deep, would cost what this parser exists to avoid.
class Builder {
  public:
    explicit Builder(const MessageType& type) : root_expected_{Shape::structure, &type, nullptr} {}

    Json take() { return std::move(root_); }

    bool null() { return put(Json(nullptr)); }
    bool boolean(bool value) { return put(Json(value)); }
    bool string(std::string& value) { return put(Json(std::move(value))); }
    bool binary(Json::binary_t& value) { return put(Json(std::move(value))); }

    bool number_unsigned(uint64_t value) { return put(Json(value)); }

    // Only "-0" is read as a signed zero (every other number without a minus sign is unsigned).
    bool number_integer(int64_t value) {
        if (skipped_ > 0) return true;
        Place place = next();
        if (value == 0 && place.expected.shape == Shape::whole &&
            place.expected.member->kind == MemberKind::unsigned_number)
            throw InputError(place.path, "-0 is out of range " + range_of(*place.expected.member));
        if (value == 0 && place.expected.shape == Shape::real)
            return store(place, Json(-0.0)); // the float it spells
        return store(place, Json(value));
    }

    bool number_float(double value, const std::string& written) {
        if (skipped_ > 0) return true;
        Place place = next();
        if (place.expected.shape == Shape::whole) {
            // Digits alone are a whole number too large even for 64 bits.
            const bool digits_only = written.find_first_of(".eE") == std::string::npos;
            throw InputError(place.path,
                             written +
                                 (digits_only ? " is out of range " : " is not a whole number ") +
                                 range_of(*place.expected.member));
        }
        if (place.expected.shape == Shape::real &&
            std::fabs(value) > static_cast<double>(std::numeric_limits<float>::max()))
            throw InputError(place.path, written + " is out of range of a float");
        return store(place, Json(value));
    }

    bool start_object(std::size_t) {
        if (skipped_ > 0) {
            ++skipped_;
            return true;
        }
        Place place = next();
        Frame frame{place.target, std::move(place.path), {}, {}, {}, 0};
        switch (place.expected.shape) {
        case Shape::structure:
            frame.members = place.expected.type->members;
            break;
        case Shape::choice:
            frame.members = place.expected.member->alternatives;
            break;
        case Shape::real:
            frame.only_name = "bits";
            break;
        case Shape::text:
            frame.only_name = "hex";
            break;
        default:
            return open_skipped(place, Json::object());
        }
        *place.target = Json::object();
        frames_.push_back(std::move(frame));
        return true;
    }

    bool key(std::string& name) {
        if (skipped_ > 0) return true;
        const Frame& top = frames_.back();
        key_path_ = top.path.empty() ? name : top.path + "." + name;
        key_expected_ = Expected{};
        bool known = top.only_name == name;
        for (const Member& member : top.members)
            if (member.name == name) {
                known = true;
                key_expected_ = expected_of(member);
                break;
            }
        if (!known) {
            std::string list(top.only_name);
            for (const Member& member : top.members)
                list += (list.empty() ? "" : ", ") + std::string(member.name);
            throw InputError(key_path_, unknown_field_reason(list));
        }
        // A name given twice keeps its last value, as the general parser does.
        key_target_ = &(*top.value)[name];
        return true;
    }

    bool end_object() { return close(); }

    bool start_array(std::size_t) {
        if (skipped_ > 0) {
            ++skipped_;
            return true;
        }
        Place place = next();
        Frame frame{place.target, std::move(place.path), {}, {}, {}, 0};
        if (place.expected.shape == Shape::entries)
            frame.element = {Shape::structure, place.expected.type, nullptr};
        else if (place.expected.shape == Shape::fixed_array)
            frame.element = {Shape::whole, nullptr, place.expected.member};
        else
            return open_skipped(place, Json::array());
        *place.target = Json::array();
        frames_.push_back(std::move(frame));
        return true;
    }

    bool end_array() { return close(); }

    bool parse_error(std::size_t, const std::string&, const Json::exception& error) {
        // The parser's texts start with "[json.exception.parse_error.101] "; keep what follows.
        std::string what = error.what();
        const auto bracket = what.find("] ");
        if (bracket != std::string::npos) what.erase(0, bracket + 2);
        throw InputError("invalid JSON: " + what);
    }

  private:
    // Where the next value goes, what it should be and its path.
    struct Place {
        Json* target;
        Expected expected;
        std::string path;
    };

    Place next() {
        if (frames_.empty()) return {&root_, root_expected_, ""};
        Frame& top = frames_.back();
        if (top.value->is_array()) {
            top.value->push_back(Json());
            return {&top.value->back(), top.element,
                    top.path + "[" + std::to_string(top.elements++) + "]"};
        }
        return {key_target_, key_expected_, key_path_};
    }

    bool put(Json value) {
        if (skipped_ > 0) return true;
        return store(next(), std::move(value));
    }

    static bool store(const Place& place, Json value) {
        *place.target = std::move(value);
        return true;
    }

    bool open_skipped(const Place& place, Json empty) {
        *place.target = std::move(empty);
        skipped_ = 1;
        return true;
    }

    bool close() {
        if (skipped_ > 0)
            --skipped_;
        else
            frames_.pop_back();
        return true;
    }

    Expected root_expected_;
    Json root_;
    std::vector<Frame> frames_;
    std::size_t skipped_ = 0; // containers open inside the outermost skipped one, itself included
    Json* key_target_ = nullptr;
    Expected key_expected_;
    std::string key_path_;
};

} // namespace

Json parse_message_json(std::string_view text, const MessageType& type) {
    if (text.size() > max_message_json_bytes) throw InputError("", too_long_reason());
    Builder builder(type);
    Json::sax_parse(text.begin(), text.end(), &builder);
    return builder.take();
}

} // namespace pelkqelta::protocol
