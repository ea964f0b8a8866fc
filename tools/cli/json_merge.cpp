/*
 * Walks both values together, recursing where a key or index exists in both and taking the value
 * from `given` elsewhere. Lookups read `current` while writes go to the copy `result`, so adding
 * members does not disturb `found`.
 */
#include "json_merge.h"

namespace qelta_cli {

Json merged_json(const Json& current, const Json& given) {
    if (current.is_object() && given.is_object()) {
        Json result = current;
        for (const auto& item : given.items()) {
            const auto found = current.find(item.key());
            result[item.key()] =
                found == current.end() ? item.value() : merged_json(*found, item.value());
        }
        return result;
    }
    if (current.is_array() && given.is_array()) {
        Json result = current;
        for (std::size_t i = 0; i < given.size(); ++i) {
            if (i < current.size())
                result[i] = merged_json(current[i], given[i]);
            else
                result.push_back(given[i]);
        }
        return result;
    }
    // A null in `given` also ends here, so it is stored as null and does not remove the member.
    return given;
}

} // namespace qelta_cli
