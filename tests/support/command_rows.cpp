// Prints the command list as JSON, one object per request with every column by name, for the
// tests written in Python: they walk the very rows the C and C++ code expands.
//
//     command_rows > rows.json

#include <iostream>
#include <nlohmann/json.hpp>
#include <pelkqelta/detail/command_list.hpp>
#include <string>

namespace {

// A column that names nothing is null, not the text "None".
nlohmann::json name_or_null(const char* text) {
    if (std::string(text) == "None") return nullptr;
    return text;
}

} // namespace

int main() {
    nlohmann::json rows = nlohmann::json::array();
#define PELK_ROW_JSON(name, code, text, reply, request, answer, kind, read_back, c_function,       \
                      cpp_method, py_method, argument, cli, summary, cli_help)                     \
    rows.push_back({{"name", #name},                                                               \
                    {"code", code},                                                                \
                    {"text", text},                                                                \
                    {"reply", #reply},                                                             \
                    {"request", name_or_null(#request)},                                           \
                    {"answer", name_or_null(#answer)},                                             \
                    {"kind", #kind},                                                               \
                    {"read_back", name_or_null(#read_back)},                                       \
                    {"c_function", #c_function},                                                   \
                    {"cpp_method", #cpp_method},                                                   \
                    {"py_method", #py_method},                                                     \
                    {"argument", name_or_null(#argument)},                                         \
                    {"cli", cli},                                                                  \
                    {"summary", summary},                                                          \
                    {"cli_help", cli_help}});
    PELKQELTA_REQUESTS(PELK_ROW_JSON)
#undef PELK_ROW_JSON
    std::cout << rows.dump(1) << "\n";
    return 0;
}
