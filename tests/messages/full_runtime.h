// The full Protocol Buffers runtime, generated from the same schema, seen through the public
// structures: it encodes a structure, and checks field by field that bytes decode to one. Both
// walk the member table and reach the runtime's messages by reflection, so no message and no
// member is named here.
#pragma once

#include "message_table.h"

#include <string>

// The full runtime's encoding of `message`, a structure described by `type`.
std::string full_encode(const pelkqelta::protocol::MessageType& type, const void* message);

// `bytes` parse in the full runtime, and every field read equals its member in `ours`.
void expect_full_reads(const std::string& bytes, const pelkqelta::protocol::MessageType& type,
                       const void* ours);
