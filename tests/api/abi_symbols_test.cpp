// What the dynamic linker sees in libpelkqelta.so, read with readelf: the 21 exports as default
// versions of one node, nothing else defined, and no soname.
#include "abi_exports.h"

#include <cstdio>
#include <gtest/gtest.h>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace {

// Returns the command's standard output. If the pipe cannot be opened the result is empty, which
// the callers' ASSERT checks turn into a failure.
std::string run(const std::string& command) {
    std::string output;
    FILE* pipe = ::popen(command.c_str(), "r");
    if (pipe == nullptr) return output;
    char chunk[4096];
    size_t count = 0;
    while ((count = std::fread(chunk, 1, sizeof chunk, pipe)) > 0)
        output.append(chunk, count);
    // A non-zero status is recorded without stopping, since a fatal assertion cannot be used in a
    // function that returns a value.
    const int status = ::pclose(pipe);
    EXPECT_EQ(status, 0) << command;
    return output;
}

// The single quotes keep a library path with spaces together as one shell word.
std::string readelf(const char* options) {
    return run(std::string(PELK_READELF) + " " + options + " '" PELK_SHARED_OBJECT "'");
}

struct DynamicSymbol {
    std::string type, bind, visibility, section;
};

// The defined symbols of `readelf --dyn-syms -W`, by name as printed (with its version).
std::map<std::string, DynamicSymbol> defined_dynamic_symbols() {
    std::map<std::string, DynamicSymbol> symbols;
    std::istringstream lines(readelf("--dyn-syms -W"));
    std::string line;
    while (std::getline(lines, line)) {
        std::istringstream fields(line);
        std::string number, value, size, name;
        DynamicSymbol symbol;
        // Rows with fewer than eight fields are dropped, among them blank lines and the nameless
        // symbol at index 0. The column heads also have eight words, so they need the test below:
        // "12:" has its first non-digit at position 2, the last one, and stays, while "Num:" fails
        // at position 0.
        if (!(fields >> number >> value >> size >> symbol.type >> symbol.bind >>
              symbol.visibility >> symbol.section >> name)) {
            continue;
        }
        // Symbol rows start with their index and a colon; the column heads do not.
        if (number.size() < 2 || number.back() != ':' ||
            number.find_first_not_of("0123456789") != number.size() - 1) {
            continue;
        }
        // UND marks a symbol the library imports and does not define.
        if (symbol.section == "UND") continue;
        symbols[name] = symbol;
    }
    return symbols;
}

std::string list(const std::vector<std::string>& names) {
    std::string text;
    for (const std::string& name : names)
        text += "\n  " + name;
    return text.empty() ? "\n  (none)" : text;
}

} // namespace

TEST(Abi, ExactlyTheExportsAreDefinedEachAsDefaultVersionOfTheNode) {
    std::map<std::string, DynamicSymbol> symbols = defined_dynamic_symbols();
    ASSERT_FALSE(symbols.empty()) << "readelf listed no defined symbols";
    const std::string node(pelkqelta::test::exported::kVersionNode);

    std::vector<std::string> missing, wrong;
    for (const std::string_view name : pelkqelta::test::exported::kExports) {
        const std::string versioned = std::string(name) + "@@" + node;
        const auto found = symbols.find(versioned);
        if (found == symbols.end()) {
            missing.push_back(std::string(name));
            continue;
        }
        const DynamicSymbol& symbol = found->second;
        if (symbol.type != "FUNC" || symbol.bind != "GLOBAL" || symbol.visibility != "DEFAULT") {
            wrong.push_back(versioned + " is " + symbol.type + " " + symbol.bind + " " +
                            symbol.visibility);
        }
        symbols.erase(found);
    }
    // The node itself appears as an absolute symbol of its own name.
    const auto version_definition = symbols.find(node);
    if (version_definition != symbols.end() && version_definition->second.section == "ABS") {
        symbols.erase(version_definition);
    }
    std::vector<std::string> extra;
    for (const auto& [name, symbol] : symbols)
        extra.push_back(name + " (" + symbol.type + " " + symbol.bind + ")");

    EXPECT_TRUE(missing.empty()) << "exports missing from the shared object:" << list(missing);
    EXPECT_TRUE(extra.empty()) << "defined dynamic symbols that are not exports:" << list(extra);
    EXPECT_TRUE(wrong.empty()) << "exports of the wrong kind:" << list(wrong);
}

TEST(Abi, NoSonameAndOneVersionNode) {
    const std::string dynamic = readelf("-d");
    ASSERT_NE(dynamic.find("(NEEDED)"), std::string::npos) << dynamic;
    EXPECT_EQ(dynamic.find("(SONAME)"), std::string::npos) << dynamic;

    // Version definitions: the file's base entry and the node, nothing else.
    const std::string versions = readelf("-V -W");
    const size_t definitions = versions.find("Version definition section");
    ASSERT_NE(definitions, std::string::npos) << versions;
    const size_t end = versions.find("Version needs section", definitions);
    const std::string section = versions.substr(definitions, end - definitions);
    EXPECT_NE(section.find("Name: " + std::string(pelkqelta::test::exported::kVersionNode)),
              std::string::npos)
        << section;
    size_t entries = 0;
    for (size_t at = section.find("Rev: "); at != std::string::npos;
         at = section.find("Rev: ", at + 1)) {
        ++entries;
    }
    EXPECT_EQ(entries, 2U) << section;
}
