// The settings message each request carries, from the command list: whether a payload decodes
// as it, which get command reads back what a set command sets, and what a channel selection
// selects.
#pragma once

#include "hub_messages.pb.h"

#include <cstddef>
#include <cstdint>
#include <optional>

// The command list names "None" where a request carries no message.
struct pelkwire_None {};
#define pelkwire_None_fields nullptr

namespace pelkqelta::hub {

// Whether `code` is a request that carries a message.
bool carries_message(uint8_t code);
// Whether `payload` decodes as the message that requests of `code` carry (false for a code that
// carries none).
bool payload_decodes(uint8_t code, const uint8_t* payload, size_t length);
// The get command that returns what the set command `code` sets, as the command list's
// read-back column names it; nothing when there is none.
std::optional<uint8_t> reading_command(uint8_t code);
// The streams a channel selection enables, one bit per slot (entry f1 = slot, f2 = enabled).
uint32_t enabled_slots(const pelkwire_ChannelSelection& selection);

} // namespace pelkqelta::hub
