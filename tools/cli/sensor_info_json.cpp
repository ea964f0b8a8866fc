/*
 * Converts SensorInfo to JSON and back by hand-written code for each nested structure. Writing
 * starts at message_json() and goes down through the *_json helpers; reading starts at
 * read_message(), which zeroes the target and goes down through the read_* helpers with an
 * ObjectReader for each level. Both directions must agree on member names, on the has_ flags and
 * on the which_choice numbers, so a change to one side needs the same change on the other.
 */
#include "sensor_info_json.h"

#include "text_json.h"

#include <cstring>

namespace qelta_cli {

namespace {

// Takes the array by reference so that N comes from its type; all N values are written, zeros
// included.
template <class T, std::size_t N>
Json array_json(const T (&values)[N]) {
    Json array = Json::array();
    for (const T value : values)
        array.push_back(value);
    return array;
}

Json f4f1f3_json(const SensorEntryF4F1F3& value) {
    return Json{{"f1", value.f1}, {"f2", value.f2}, {"f3", value.f3}};
}

Json f4f1f8_json(const SensorEntryF4F1F8& value) {
    return Json{{"f8", array_json(value.f8)}, {"f10", array_json(value.f10)}};
}

Json f4f1_json(const SensorEntryF4F1& value) {
    Json message{{"f1", text_json(value.f1, sizeof value.f1)},
                 {"f2", text_json(value.f2, sizeof value.f2)}};
    // An unset flag leaves the member out instead of writing null, which is what reader.has()
    // tests on the way back in.
    if (value.has_f3) message["f3"] = f4f1f3_json(value.f3);
    if (value.has_f4) message["f4"] = f4f1f3_json(value.f4);
    message["f5"] = array_json(value.f5);
    message["f6"] = value.f6;
    message["f7"] = value.f7;
    if (value.has_f8) message["f8"] = f4f1f8_json(value.f8);
    if (value.has_f9) message["f9"] = f4f1f8_json(value.f9);
    message["f10"] = value.f10;
    return message;
}

Json f5_json(const SensorEntryF5& value) {
    Json message{{"f1", value.f1}, {"f2", value.f2}, {"f3", value.f3}};
    // The tag says which union member is valid, so nothing in the union is read before it is
    // tested. With a tag other than 4 or 5 the message simply has no "choice".
    if (value.which_choice == 4)
        message["choice"] = Json{{"f4", {{"f1", array_json(value.choice.f4.f1)}}}};
    else if (value.which_choice == 5)
        message["choice"] = Json{{"f5",
                                  {{"f1", value.choice.f5.f1},
                                   {"f2", value.choice.f5.f2},
                                   {"f3", value.choice.f5.f3},
                                   {"f4", value.choice.f5.f4},
                                   {"f5", value.choice.f5.f5}}}};
    return message;
}

void read_f4f1f3(const ObjectReader& reader, SensorEntryF4F1F3& out) {
    reader.read_unsigned("f1", out.f1);
    reader.read_unsigned("f2", out.f2);
    reader.read_unsigned("f3", out.f3);
}

void read_f4f1f8(const ObjectReader& reader, SensorEntryF4F1F8& out) {
    reader.read_fixed_array("f8", out.f8);
    reader.read_fixed_array("f10", out.f10);
}

void read_f4f1(const ObjectReader& reader, SensorEntryF4F1& out) {
    reader.read_text("f1", out.f1, sizeof out.f1);
    reader.read_text("f2", out.f2, sizeof out.f2);
    // The assignment inside the condition is intended: it stores the presence flag and decides
    // whether to read the structure. When the member is absent, out.f3 keeps the zeros from
    // read_message().
    if ((out.has_f3 = reader.has("f3")))
        read_f4f1f3(reader.object("f3", {"f1", "f2", "f3"}), out.f3);
    if ((out.has_f4 = reader.has("f4")))
        read_f4f1f3(reader.object("f4", {"f1", "f2", "f3"}), out.f4);
    reader.read_fixed_array("f5", out.f5);
    reader.read_unsigned("f6", out.f6);
    reader.read_unsigned("f7", out.f7);
    if ((out.has_f8 = reader.has("f8"))) read_f4f1f8(reader.object("f8", {"f8", "f10"}), out.f8);
    if ((out.has_f9 = reader.has("f9"))) read_f4f1f8(reader.object("f9", {"f8", "f10"}), out.f9);
    reader.read_bool("f10", out.f10);
}

// A `choice` object must name exactly one member; returns that member's name.
std::string only_member(const ObjectReader& parent, const char* choices) {
    const Json& choice = parent.at("choice");
    // Both {} (size 0) and an object holding f4 and f5 together (size 2) are refused, because the
    // union can hold one alternative at a time.
    if (choice.size() != 1)
        throw InputError(field_message(parent.path_of("choice"),
                                       std::string("must hold exactly one of ") + choices));
    // The size check above makes begin() valid here.
    return choice.begin().key();
}

void read_f5(const ObjectReader& reader, SensorEntryF5& out) {
    reader.read_unsigned("f1", out.f1);
    reader.read_unsigned("f2", out.f2);
    reader.read_unsigned("f3", out.f3);
    // Without a choice, which_choice stays 0 from the initial zeroing, and f5_json() then leaves
    // the member out again.
    if (!reader.has("choice")) return;
    const ObjectReader choice = reader.object("choice", {"f4", "f5"});
    // Whatever is not f4 is read as f5, so a further alternative would need its own branch, its
    // name in both lists and a case in f5_json().
    if (only_member(reader, "f4, f5") == "f4") {
        out.which_choice = 4;
        choice.object("f4", {"f1"}).read_fixed_array("f1", out.choice.f4.f1);
    } else {
        out.which_choice = 5;
        const ObjectReader f5 = choice.object("f5", {"f1", "f2", "f3", "f4", "f5"});
        f5.read_unsigned("f1", out.choice.f5.f1);
        f5.read_unsigned("f2", out.choice.f5.f2);
        f5.read_unsigned("f3", out.choice.f5.f3);
        f5.read_unsigned("f4", out.choice.f5.f4);
        f5.read_unsigned("f5", out.choice.f5.f5);
    }
}

void read_entry(const ObjectReader& reader, SensorEntry& out) {
    reader.read_unsigned("f1", out.f1);
    reader.read_unsigned("f2", out.f2);
    if ((out.has_f3 = reader.has("f3"))) {
        const ObjectReader f3 = reader.object("f3", {"f1", "f2", "f3"});
        f3.read_unsigned("f1", out.f3.f1);
        f3.read_unsigned("f2", out.f3.f2);
        f3.read_unsigned("f3", out.f3.f3);
    }
    if ((out.has_f4 = reader.has("f4"))) {
        const ObjectReader f4 = reader.object("f4", {"choice"});
        // An f4 object without a choice is accepted: has_f4 is true and which_choice stays 0,
        // which message_json() writes back as an empty object.
        if (f4.has("choice")) {
            const ObjectReader choice = f4.object("choice", {"f1"});
            // Called for its check alone; the name it returns is not needed, as f1 is the one
            // alternative handled here.
            only_member(f4, "f1");
            out.f4.which_choice = 1;
            read_f4f1(
                choice.object("f1", {"f1", "f2", "f3", "f4", "f5", "f6", "f7", "f8", "f9", "f10"}),
                out.f4.choice.f1);
        }
    }
    if ((out.has_f5 = reader.has("f5")))
        read_f5(reader.object("f5", {"f1", "f2", "f3", "choice"}), out.f5);
}

} // namespace

Json message_json(const SensorEntry& entry) {
    Json message{{"f1", entry.f1}, {"f2", entry.f2}};
    if (entry.has_f3)
        message["f3"] = Json{{"f1", entry.f3.f1}, {"f2", entry.f3.f2}, {"f3", entry.f3.f3}};
    if (entry.has_f4) {
        // Starts as an empty object, so an entry with has_f4 set but no known choice still shows
        // that f4 was present.
        Json f4 = Json::object();
        if (entry.f4.which_choice == 1) f4["choice"] = Json{{"f1", f4f1_json(entry.f4.choice.f1)}};
        message["f4"] = f4;
    }
    if (entry.has_f5) message["f5"] = f5_json(entry.f5);
    return message;
}

Json message_json(const SensorInfo& info) {
    Json entries = Json::array();
    // The second bound keeps the loop inside the array even if entries_count is larger than its
    // capacity.
    for (std::size_t i = 0; i < info.entries_count && i < std::size(info.entries); ++i)
        entries.push_back(message_json(info.entries[i]));
    return Json{{"entries", entries}};
}

void read_message(const Json& value, SensorInfo& out) {
    std::memset(&out, 0, sizeof out); // padding too, so structures compare bytewise
    const ObjectReader message(value, "", {"entries"});
    // The loop below writes out.entries[i] for each i under size, so it relies on entries_size()
    // never returning more than the capacity passed to it.
    const std::size_t size = message.entries_size("entries", std::size(out.entries));
    for (std::size_t i = 0; i < size; ++i)
        read_entry(ObjectReader(message.at("entries")[i], message.element_path("entries", i),
                                {"f1", "f2", "f3", "f4", "f5"}),
                   out.entries[i]);
    // Set last: if an entry throws, the count is still 0 and the entries read so far are not
    // counted.
    out.entries_count = static_cast<uint16_t>(size);
}

} // namespace qelta_cli
