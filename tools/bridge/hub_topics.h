// A hub's topics at the broker and the JSON published on them: its state, its member tables
// as `qelta ... get` prints them, and settings taken from the broker as `qelta ... set` takes
// them, with the same checks and refusal texts.
#ifndef QELTA_BRIDGE_HUB_TOPICS_H
#define QELTA_BRIDGE_HUB_TOPICS_H

#include <cstdint>
#include <optional>
#include <pelkqelta/session.hpp>
#include <span>
#include <string>
#include <vector>

namespace pelkqelta::bridge {

// pelkqelta/<hub>/...
class HubTopics {
  public:
    HubTopics() = default;
    explicit HubTopics(const std::string& hub) : prefix_("pelkqelta/" + hub + "/") {}
    std::string state() const { return prefix_ + "state"; }
    std::string retained(const std::string& name) const { return prefix_ + name; }
    std::string loss_stats() const { return prefix_ + "loss_stats"; }
    std::string bridge_figures() const { return prefix_ + "bridge_stats"; }
    std::string samples(pelkqelta::StreamId stream) const {
        return prefix_ + "samples/" + std::to_string(stream.kind()) + "_" +
               std::to_string(stream.index());
    }
    std::string settings_pattern() const { return prefix_ + "set/+"; }
    // For a settings topic of this hub, the setting's name ("config"); otherwise nothing.
    std::optional<std::string> setting_of(const std::string& topic) const;

  private:
    std::string prefix_;
};

// The names of the settings topics (set/<name>), one per set command that takes JSON.
std::span<const char* const> setting_names();

// The bridge's own state topic, which carries its last will.
std::string bridge_state_topic(const std::string& client_id);
// {"state": ..., "hubs": [...]}
std::string bridge_state_json(const std::string& state, const std::vector<std::string>& hosts);

// A hub's state message.
std::string state_json(const std::string& bridge, const std::string& state,
                       const std::string& reason, uint64_t connection, pelkqelta::LossCause cause);

// One retained member table: its topic name and how to read it from a hub as JSON text.
struct RetainedReader {
    const char* name;
    std::string (*read)(pelkqelta::Session& session);
};
std::span<const RetainedReader> retained_readers();
std::string loss_stats_json(pelkqelta::Session& session);
std::string bridge_figures_json(uint64_t blocks, uint64_t samples, uint64_t dropped,
                                std::size_t held_blocks);

// Applies the setting `name` given as JSON `payload` to the hub and returns the result message:
// {"ok": true} or {"ok": false, "error": TEXT}, TEXT being what `qelta` prints after "qelta: "
// for the same input or the same failure.
std::string apply_setting(pelkqelta::Session& session, const std::string& name,
                          const std::string& payload);

// A channel selection that enables exactly `streams`.
ChannelSelection selection_of(const std::vector<pelkqelta::StreamId>& streams);

} // namespace pelkqelta::bridge

#endif
