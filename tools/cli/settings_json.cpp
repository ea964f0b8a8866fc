/*
 * Converts settings structures to JSON and back. message_json() builds the document,
 * read_message() fills a structure that it first zeroes, and merge_message(), which only some of
 * the types have, reads over the values already there. Structures that hold a counted list share
 * entries_json() and read_entries(), which take the conversion of a single entry as a callable.
 * Reading writes straight into the caller's structure, so an exception can leave it partly
 * changed.
 */
#include "settings_json.h"

#include "text_json.h"

#include <algorithm>
#include <cstring>

namespace qelta_cli {

namespace {

// The loop stops at N even when the stored count is larger, so a bad count cannot read past the
// array. A count of 0 gives an empty `entries` array.
template <class Entry, std::size_t N, class ToJson>
Json entries_json(const Entry (&entries)[N], uint16_t count, ToJson entry_json) {
    Json array = Json::array();
    for (std::size_t i = 0; i < count && i < N; ++i)
        array.push_back(entry_json(entries[i]));
    return Json{{"entries", array}};
}

// Reads the `entries` array into `entries`. With `keep`, entry i of the input is read over the
// entry i in place and the count only grows; entries past the current count start from zero.
template <class Entry, std::size_t N, class ReadEntry>
void read_entries(const Json& value, Entry (&entries)[N], uint16_t& count, ReadEntry read_entry,
                  bool keep) {
    const ObjectReader message(value, "", {"entries"});
    const std::size_t size = message.entries_size("entries", N);
    // Number of leading entries to preserve. Clamping to N also keeps an oversized stored count
    // from surviving into the new one.
    const std::size_t current = keep ? std::min<std::size_t>(count, N) : 0;
    // Slots past the count may hold stale data; zeroing them keeps it out of fields that the entry
    // reader does not write.
    for (std::size_t i = current; i < size; ++i)
        std::memset(&entries[i], 0, sizeof entries[i]);
    for (std::size_t i = 0; i < size; ++i)
        read_entry(message.at("entries")[i], message.element_path("entries", i), entries[i]);
    // With `keep`, a count of 3 and 2 input entries stay at 3, while 5 input entries raise it to
    // 5; without it the count is the input's size. It is set last, so when an entry is refused the
    // old count still stands, though earlier entries may already be overwritten.
    count = static_cast<uint16_t>(std::max(current, size));
}

// Writes all N elements, for arrays that have no count beside them; N is deduced from the array
// itself.
template <class T, std::size_t N>
Json array_json(const T (&values)[N]) {
    Json array = Json::array();
    for (const T value : values)
        array.push_back(value);
    return array;
}

} // namespace

// The names and kinds here mirror read_members(). A new member needs its line in both, and its
// name in the reader's list there.
Json message_json(const Config& config) {
    return Json{{"f1", config.f1},
                {"f2", config.f2},
                {"f3", float_value(config.f3)},
                {"f4", float_value(config.f4)},
                {"f5", float_value(config.f5)},
                {"f6", text_json(config.f6, sizeof config.f6)}};
}

namespace {

// Must not clear `out`: merge_message() relies on fields that are not written here keeping their
// values, and read_message() does its own zeroing beforehand.
void read_members(const Json& value, Config& out) {
    const ObjectReader message(value, "", {"f1", "f2", "f3", "f4", "f5", "f6"});
    message.read_unsigned("f1", out.f1);
    message.read_bool("f2", out.f2);
    message.read_float("f3", out.f3);
    message.read_float("f4", out.f4);
    message.read_float("f5", out.f5);
    message.read_text("f6", out.f6, sizeof out.f6);
}

} // namespace

void read_message(const Json& value, Config& out) {
    std::memset(&out, 0, sizeof out); // padding too, so structures compare bytewise
    read_members(value, out);
}

void merge_message(const Json& value, Config& out) {
    read_members(value, out);
}

Json message_json(const DspParameters& parameters) {
    return entries_json(parameters.entries, parameters.entries_count, [](const DspEntry& entry) {
        return Json{{"f1", entry.f1},
                    {"f2", float_value(entry.f2)},
                    {"f3", float_value(entry.f3)},
                    {"f4", entry.f4}};
    });
}

namespace {

// `path` is the position of this entry within the document, handed to the reader in place of the
// empty path used at the top level.
void read_dsp_entry(const Json& item, const std::string& path, DspEntry& entry) {
    const ObjectReader reader(item, path, {"f1", "f2", "f3", "f4"});
    reader.read_unsigned("f1", entry.f1);
    reader.read_float("f2", entry.f2);
    reader.read_float("f3", entry.f3);
    reader.read_unsigned("f4", entry.f4);
}

} // namespace

void read_message(const Json& value, DspParameters& out) {
    std::memset(&out, 0, sizeof out); // padding too, so structures compare bytewise
    read_entries(value, out.entries, out.entries_count, read_dsp_entry, false);
}

// Entries are matched by position, not by any field in them: an input with one entry changes entry
// 0, whatever its f1 says, and leaves the others and the count alone.
void merge_message(const Json& value, DspParameters& out) {
    read_entries(value, out.entries, out.entries_count, read_dsp_entry, true);
}

Json message_json(const FilterblockSettings& settings) {
    return entries_json(settings.entries, settings.entries_count, [](const FilterBlock& block) {
        return Json{{"f1", block.f1},
                    {"f2", block.f2},
                    {"f3", float_value(block.f3)},
                    {"f4", float_value(block.f4)},
                    {"f5", float_value(block.f5)},
                    {"f6", block.f6},
                    {"f7", block.f7}};
    });
}

namespace {

// Serves both reading and merging, so it leaves clearing to read_entries(), which zeroes only the
// slots that are new.
void read_filter_block(const Json& item, const std::string& path, FilterBlock& block) {
    const ObjectReader reader(item, path, {"f1", "f2", "f3", "f4", "f5", "f6", "f7"});
    reader.read_unsigned("f1", block.f1);
    reader.read_unsigned("f2", block.f2);
    reader.read_float("f3", block.f3);
    reader.read_float("f4", block.f4);
    reader.read_float("f5", block.f5);
    reader.read_unsigned("f6", block.f6);
    reader.read_unsigned("f7", block.f7);
}

} // namespace

void read_message(const Json& value, FilterblockSettings& out) {
    std::memset(&out, 0, sizeof out); // padding too, so structures compare bytewise
    read_entries(value, out.entries, out.entries_count, read_filter_block, false);
}

// A merge can append but not shorten. To add a third block to two existing ones, the input needs
// items for positions 0 and 1 ahead of it.
void merge_message(const Json& value, FilterblockSettings& out) {
    read_entries(value, out.entries, out.entries_count, read_filter_block, true);
}

Json message_json(const ChannelSelection& selection) {
    return entries_json(selection.entries, selection.entries_count, [](const ChannelEntry& entry) {
        return Json{{"f1", entry.f1}, {"f2", entry.f2}, {"f3", entry.f3}};
    });
}

void read_message(const Json& value, ChannelSelection& out) {
    std::memset(&out, 0, sizeof out); // padding too, so structures compare bytewise
    // The entry reader stands inline because this type has no merge to share it with.
    read_entries(
        value, out.entries, out.entries_count,
        [](const Json& item, const std::string& path, ChannelEntry& entry) {
            const ObjectReader reader(item, path, {"f1", "f2", "f3"});
            reader.read_unsigned("f1", entry.f1);
            reader.read_bool("f2", entry.f2);
            reader.read_unsigned("f3", entry.f3);
        },
        false);
}

Json message_json(const SensorControl& control) {
    Json message{{"f1", control.f1}};
    const auto& choice = control.choice;
    // which_choice holds the number of the member in use, 2 for f2 up to 5 for f5, and only that
    // member is read. read_message() below sets the same numbers, so the two must change together.
    switch (control.which_choice) {
    case 2:
        message["choice"] = Json{{"f2", choice.f2}};
        break;
    case 3:
        message["choice"] = Json{{"f3", choice.f3}};
        break;
    case 4:
        message["choice"] = Json{{"f4",
                                  {{"f1", choice.f4.f1},
                                   {"f2", choice.f4.f2},
                                   {"f3", choice.f4.f3},
                                   {"f4", choice.f4.f4}}}};
        break;
    case 5:
        message["choice"] = Json{{"f5", {{"f1", array_json(choice.f5.f1)}}}};
        break;
    default:
        break; // no member in use: the message carries no choice
    }
    return message;
}

void read_message(const Json& value, SensorControl& out) {
    std::memset(&out, 0, sizeof out); // padding too, so structures compare bytewise
    const ObjectReader message(value, "", {"f1", "choice"});
    message.read_unsigned("f1", out.f1);
    // Without a choice, which_choice stays 0 from the memset, which message_json() turns back into
    // a message without one.
    if (!message.has("choice")) return;
    const ObjectReader choice = message.object("choice", {"f2", "f3", "f4", "f5"});
    // The chain below depends on this count. An empty object would fall through to the last branch
    // and pass for f5, and with two members all but the first one tested would be dropped
    // silently.
    if (message.at("choice").size() != 1)
        throw InputError(
            field_message(message.path_of("choice"), "must hold exactly one of f2, f3, f4, f5"));
    if (choice.has("f2")) {
        out.which_choice = 2;
        choice.read_int32("f2", out.choice.f2);
    } else if (choice.has("f3")) {
        out.which_choice = 3;
        choice.read_unsigned("f3", out.choice.f3);
    } else if (choice.has("f4")) {
        out.which_choice = 4;
        const ObjectReader f4 = choice.object("f4", {"f1", "f2", "f3", "f4"});
        f4.read_unsigned("f1", out.choice.f4.f1);
        f4.read_unsigned("f2", out.choice.f4.f2);
        f4.read_unsigned("f3", out.choice.f4.f3);
        f4.read_unsigned("f4", out.choice.f4.f4);
    } else {
        // Reached only for f5: the object holds exactly one member, and the other three names have
        // been ruled out.
        out.which_choice = 5;
        const ObjectReader f5 = choice.object("f5", {"f1"});
        f5.read_fixed_array("f1", out.choice.f5.f1);
    }
}

Json message_json(const LossStats& stats) {
    return Json{{"f1", stats.f1}, {"f2", stats.f2}, {"f3", stats.f3}};
}

// Fields that the reader does not write come out as 0. There is no merge for this type, so earlier
// values in `out` never survive.
void read_message(const Json& value, LossStats& out) {
    std::memset(&out, 0, sizeof out); // padding too, so structures compare bytewise
    const ObjectReader message(value, "", {"f1", "f2", "f3"});
    message.read_unsigned("f1", out.f1);
    message.read_unsigned("f2", out.f2);
    message.read_unsigned("f3", out.f3);
}

} // namespace qelta_cli
