// Everything left to read from a stream (a file or a command's pipe); nothing for no stream.
#pragma once

#include <cstdio>
#include <string>

namespace pelkqelta::test {

inline std::string read_stream(FILE* stream) {
    std::string out;
    if (stream == nullptr) return out;
    char buffer[65536];
    for (size_t n; (n = std::fread(buffer, 1, sizeof buffer, stream)) > 0;)
        out.append(buffer, n);
    return out;
}

} // namespace pelkqelta::test
