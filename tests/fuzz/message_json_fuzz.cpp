// Fuzz target: a message's JSON text, read as every message structure by the guided parser and,
// for comparison, by the general JSON parser that keeps every member. The two must agree: both
// read the text into the same bytes, or both refuse it with an InputError. The one difference
// allowed is that "-0" gives a float member negative zero, where the general parser reads the
// integer 0 (a refusal it makes for a whole-number member, the guided parser makes too).
#include "fuzz_support.h"
#include "message_json.h"
#include "message_json_parser.h"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

using namespace pelkqelta::protocol;
using pelkqelta::fuzz::fail;

namespace {

// The structure's bytes, or empty when the text is refused.
template <class Parse>
std::string read_with(const MessageType& type, Parse parse) {
    std::string out(type.size, '\0');
    try {
        read_structure(type, parse(), out.data());
    } catch (const InputError& error) {
        if (error.what()[0] == '\0') fail("a refusal without a text");
        return {};
    }
    return out;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    if (size > max_message_json_bytes) {
        bool refused = false;
        try {
            parse_message_json(text, *message_types().front());
        } catch (const InputError&) {
            refused = true;
        }
        if (!refused) fail("a text over the limit was parsed");
        return 0;
    }
    for (const MessageType* type : message_types()) {
        const std::string guided =
            read_with(*type, [&] { return parse_message_json(text, *type); });
        const std::string general = read_with(*type, [&] { return parse_json_text(text); });
        if (guided.empty() != general.empty()) fail("one parser refused what the other read");
        if (guided != general && text.find("-0") == std::string_view::npos)
            fail("the parsers read different bytes");
    }
    return 0;
}
