// Writes the dissector from its template, putting the code tables, written from the command list,
// in place of the template's @COMMAND_TABLES@ line, so that the dissector names, decodes and
// checks exactly the codes the library knows.
//
//     write_dissector TEMPLATE OUTPUT

#include "link/commands.h"

#include <cstdio>
#include <fstream>
#include <iostream>
#include <map>
#include <sstream>
#include <string>
#include <string_view>

namespace {

using Rows = std::map<unsigned, std::string>; // by code, the Lua value

// Messages that notifications carry; the command list gives requests' messages only.
const Rows kNotificationMessages = {{pelkqelta::NOTE_SENSOR_ENTRY, "\"SensorEntry\""}};

// Nothing is escaped, so the text must hold no double quote, backslash or line break for the Lua
// string to stay valid.
std::string quoted(std::string_view text) {
    return "\"" + std::string(text) + "\"";
}

// The comment brings its own line break, so an empty one adds no line. Rows come out in ascending
// code order whatever order they were added in; code 6 gives a key of [0x06].
void write_table(std::ostream& out, const char* comment, const char* name, const Rows& rows) {
    out << comment << "local " << name << " = {\n";
    for (const auto& [code, value] : rows) {
        char key[16];
        std::snprintf(key, sizeof key, "[0x%02X]", code);
        out << "    " << key << " = " << value << ",\n";
    }
    out << "}\n";
}

// The line buffer leaves room for names of up to 43 characters; a longer one would be cut short
// and lose its line break.
void write_constant(std::ostream& out, const char* name, unsigned code) {
    char line[64];
    std::snprintf(line, sizeof line, "local %s = 0x%02X\n", name, code);
    out << line;
}

// One pass over each command list fills the maps, and the Lua text is then written from them. A
// code's row in the names map is replaced if a later entry has the same code.
std::string code_tables() {
    Rows names, requests, responses = kNotificationMessages, acknowledged, notifications;
// The # operator takes each argument as it is spelled in the list, so the kind of reply is
// compared as text and the message names need no C++ type. A request spelled None gets no request
// row, and only the replies Message and Ack add a row for the answer.
#define PELK_LUA_REQUEST(name, code, text, reply, request, answer, ...)                            \
    names[code] = quoted(text);                                                                    \
    if (std::string_view(#request) != "None") requests[code] = quoted(#request);                   \
    if (std::string_view(#reply) == "Message") responses[code] = quoted(#answer);                  \
    if (std::string_view(#reply) == "Ack") acknowledged[code] = "true";
    PELKQELTA_REQUESTS(PELK_LUA_REQUEST)
#undef PELK_LUA_REQUEST
#define PELK_LUA_NOTIFICATION(name, code, text, ...)                                               \
    names[code] = quoted(text);                                                                    \
    notifications[code] = "true";
    PELKQELTA_NOTIFICATIONS(PELK_LUA_NOTIFICATION)
#undef PELK_LUA_NOTIFICATION

    std::ostringstream out;
    out << "-- The code tables, written from the library's command list when the project is "
           "built.\n";
    write_table(out, "-- Code names, as the library's command list calls them.\n", "code_names",
                names);
    out << "\n";
    write_table(out, "-- The settings message each direction's frames carry, by code.\n",
                "request_messages", requests);
    write_table(out, "", "response_messages", responses);
    write_table(out, "-- Requests answered by a one-byte acknowledgement (0x06: accepted).\n",
                "acknowledged", acknowledged);
    write_table(out, "-- Codes the hub sends unasked.\n", "notifications", notifications);
    write_constant(out, "CODE_SAMPLES", pelkqelta::NOTE_SAMPLES);
    write_constant(out, "CODE_RECORD_LIST", pelkqelta::NOTE_RECORD_LIST);
    write_constant(out, "CODE_DEVICE_INFO", pelkqelta::CMD_GET_DEVICE_INFO);
    write_constant(out, "CODE_START_STOP", pelkqelta::CMD_START_STOP_STREAM);
    return out.str();
}

} // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::cerr << "usage: write_dissector TEMPLATE OUTPUT\n";
        return 2;
    }
    std::ifstream in(argv[1]);
    if (!in) {
        std::cerr << "write_dissector: cannot read " << argv[1] << "\n";
        return 1;
    }
    std::ostringstream text;
    text << in.rdbuf();
    std::string lua = text.str();
    const std::string marker = "@COMMAND_TABLES@\n";
    // The second search starts just past the first match, so a marker that is absent or repeated
    // is refused before the output is opened, and an earlier output stays as it was.
    const size_t at = lua.find(marker);
    if (at == std::string::npos || lua.find(marker, at + 1) != std::string::npos) {
        std::cerr << "write_dissector: " << argv[1] << " must hold one line " << marker;
        return 1;
    }
    // The marker's line break goes with it; the tables end in one of their own, so the template's
    // next line still starts on a new line.
    lua.replace(at, marker.size(), code_tables());
    std::ofstream out(argv[2], std::ios::binary | std::ios::trunc);
    out << lua;
    // Closing flushes what is still buffered, so the check after it also catches a write that
    // fails only at the end, as well as a failed open.
    out.close();
    if (!out) {
        std::cerr << "write_dissector: cannot write " << argv[2] << "\n";
        return 1;
    }
    return 0;
}
