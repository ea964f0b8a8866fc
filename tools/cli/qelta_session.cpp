#include "qelta_session.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace pelkqelta::cli {

using namespace protocol;

void check(bool ok, const std::string& what) {
    if (!ok) throw LibraryError(what + ": " + qelta_getlasterror());
}

Session::Session(const std::string& host) : handle_(qelta_open(host.c_str())) {
    // A throw here means the destructor does not run, so qelta_close() is not called with the null
    // handle.
    check(handle_ != nullptr, "connect to " + host);
}

Json read_message_input(const std::string& path, const MessageType& type) {
    const std::string name = path == "-" ? std::string("standard input") : path;
    std::FILE* file = path == "-" ? stdin : std::fopen(path.c_str(), "rb");
    if (file == nullptr) throw InputError(path + ": " + std::strerror(errno));
    // One byte past the limit tells a text that is too long from one that just fits, without
    // reading the rest of an endless input such as a device.
    std::string text;
    char chunk[4096];
    std::size_t got;
    while (text.size() <= max_message_json_bytes &&
           (got = std::fread(chunk, 1, sizeof chunk, file)) > 0)
        text.append(chunk, got);
    const bool failed = std::ferror(file) != 0;
    const int error = errno;
    if (file != stdin) std::fclose(file);
    if (failed) throw InputError(name + ": " + std::strerror(error));
    if (text.size() > max_message_json_bytes) throw InputError(name, too_long_reason());
    return parse_message_json(text, type);
}

void print_json(const Json& value) {
    const std::string text = json_text(value) + "\n";
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
}

} // namespace pelkqelta::cli
