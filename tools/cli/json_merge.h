// Applies the members given in one JSON message to another (`set --merge`).
#ifndef QELTA_CLI_JSON_MERGE_H
#define QELTA_CLI_JSON_MERGE_H

#include "json_fields.h"

namespace qelta_cli {

// `current` with the members of `given` applied: objects are merged member by member, so a
// member left out of `given` keeps its current value; arrays are merged element by element, so
// `"entries": [{}, {"f2": 1}]` changes f2 of entry 1 only, and elements beyond the current ones
// are added. Any other value in `given` replaces the current one. A text member given as a
// string replaces a current {"hex": ...} object whole, and the other way round.
Json merged_json(const Json& current, const Json& given);

} // namespace qelta_cli

#endif
