/*
 * Turns a hub's data into the JSON published for it, and settings payloads into calls on its
 * Session. On the way out, values become Json and then one line of text through text_of(). On the
 * way in, setting_of() picks the setting's name from a topic; apply_setting() chooses the message
 * type by that name, has message_from() parse the payload, passes the message to the session and
 * returns a result message.
 */
#include "hub_topics.h"

#include "device_info_text.h"
#include "message_json.h"
#include "message_json_parser.h"
#include "settings_json.h"

#include <cstring>

namespace pelkqelta::bridge {

using pelkqelta::protocol::Json;

namespace {

// setting_of() accepts just these names, and apply_setting() needs a branch for each: a name added
// only here would be answered with "no setting".
constexpr const char* kSettingNames[] = {"config", "dsp_parameters", "filterblock_settings",
                                         "channels", "sensor_control"};

template <class Message>
Message message_from(const std::string& payload) {
    // Checked before parsing, so an oversized payload is never parsed; one of exactly the limit
    // passes. apply_setting() turns the InputError into a refusal.
    if (payload.size() > pelkqelta::protocol::max_message_json_bytes)
        throw pelkqelta::protocol::InputError("the message",
                                              pelkqelta::protocol::too_long_reason());
    const Json given = pelkqelta::protocol::parse_message_json(
        payload, pelkqelta::protocol::message_type<Message>());
    Message message{};
    pelkqelta::protocol::read_message(given, message);
    return message;
}

// Compact JSON text: one message per line in a subscriber's output.
// A refusal may quote bytes of the input that are no UTF-8: they become U+FFFD.
std::string text_of(const Json& value) {
    // -1 keeps the text on one line and false leaves non-ASCII characters unescaped. The default
    // error handler would throw on bad UTF-8 instead of replacing it.
    return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

} // namespace

// The prefix ends in a slash, so for hub "h1" the topic "pelkqelta/h1/set/config" gives "config",
// while "pelkqelta/h10/set/config" does not match. A topic shorter than the prefix fails the
// comparison too, so substr() never starts past the end. An unknown name under set/, which
// settings_pattern() also matches, gives nothing.
std::optional<std::string> HubTopics::setting_of(const std::string& topic) const {
    if (topic.compare(0, prefix_.size(), prefix_) != 0) return std::nullopt;
    const std::string rest = topic.substr(prefix_.size());
    for (const char* name : kSettingNames)
        if (rest == std::string("set/") + name) return std::string(name);
    return std::nullopt;
}

std::span<const char* const> setting_names() {
    return kSettingNames;
}

std::string bridge_state_topic(const std::string& client_id) {
    return "pelkqelta/_bridges/" + client_id + "/state";
}

std::string bridge_state_json(const std::string& state, const std::vector<std::string>& hosts) {
    return text_of(Json{{"state", state}, {"hubs", hosts}});
}

std::string state_json(const std::string& bridge, const std::string& state,
                       const std::string& reason, uint64_t connection, pelkqelta::LossCause cause) {
    // Derived from the state's name: any state but these two, however it is spelled, is published
    // as not connected.
    const bool up = state == "connected" || state == "reconnected";
    return text_of(Json{{"state", state},
                        {"connected", up},
                        {"cause", pelkqelta::cause_name(cause)},
                        {"connection", connection},
                        {"reason", reason},
                        {"bridge", bridge}});
}

// The lambdas capture nothing, so they convert to the plain function pointers in RetainedReader.
// They catch nothing either: an exception from the session reaches the caller.
std::span<const RetainedReader> retained_readers() {
    static const RetainedReader readers[] = {
        {"device_info",
         [](pelkqelta::Session& session) {
             const std::array<uint8_t, 92> bytes = session.device_info();
             return text_of(
                 Json{{"bytes", pelkqelta::protocol::hex_text(bytes.data(), bytes.size())}});
         }},
        {"config",
         [](pelkqelta::Session& session) {
             return text_of(pelkqelta::protocol::message_json(session.config()));
         }},
        {"dsp_parameters",
         [](pelkqelta::Session& session) {
             return text_of(pelkqelta::protocol::message_json(session.dsp_parameters()));
         }},
        {"filterblock_settings",
         [](pelkqelta::Session& session) {
             return text_of(pelkqelta::protocol::message_json(session.filterblock_settings()));
         }},
        {"sensor_info",
         [](pelkqelta::Session& session) {
             return text_of(pelkqelta::protocol::message_json(session.sensor_info()));
         }},
    };
    return readers;
}

std::string loss_stats_json(pelkqelta::Session& session) {
    return text_of(pelkqelta::protocol::message_json(session.loss_stats()));
}

std::string bridge_figures_json(uint64_t blocks, uint64_t samples, uint64_t dropped,
                                std::size_t held_blocks) {
    return text_of(Json{{"blocks_sent", blocks},
                        {"samples_sent", samples},
                        {"samples_dropped", dropped},
                        {"blocks_held", held_blocks}});
}

std::string apply_setting(pelkqelta::Session& session, const std::string& name,
                          const std::string& payload) {
    try {
        // In each branch the payload is parsed before the session is called, so a refused one
        // never reaches the hub.
        if (name == "config") {
            session.set(message_from<Config>(payload));
        } else if (name == "dsp_parameters") {
            session.set(message_from<DspParameters>(payload));
        } else if (name == "filterblock_settings") {
            session.set(message_from<FilterblockSettings>(payload));
        } else if (name == "channels") {
            session.select_channels(message_from<ChannelSelection>(payload));
        } else if (name == "sensor_control") {
            session.sensor_control(message_from<SensorControl>(payload));
        } else {
            return text_of(Json{{"ok", false}, {"error", "no setting " + name}});
        }
    } catch (const pelkqelta::protocol::InputError& error) {
        return text_of(Json{{"ok", false}, {"error", error.what()}});
    } catch (const pelkqelta::Error& error) {
        // As the command line reports it: the operation and the library's text.
        return text_of(
            Json{{"ok", false}, {"error", error.operation() + ": " + error.library_text()}});
    }
    return text_of(Json{{"ok", true}});
}

ChannelSelection selection_of(const std::vector<pelkqelta::StreamId>& streams) {
    ChannelSelection selection;
    // Clears the count and the unused entries too, so an empty list gives a selection with no
    // entries.
    std::memset(&selection, 0, sizeof selection);
    for (const pelkqelta::StreamId& stream : streams) {
        // The count is also the next free index: streams with slots 3 and 7 fill entries[0] and
        // entries[1] and leave it at 2. A stream given twice takes two entries.
        ChannelEntry& entry = selection.entries[selection.entries_count++];
        entry.f1 = static_cast<uint8_t>(stream.slot());
        entry.f2 = true;
    }
    return selection;
}

} // namespace pelkqelta::bridge
