// `qelta stream`: receive chosen sample streams and write them out.
#ifndef QELTA_CLI_STREAM_COMMAND_H
#define QELTA_CLI_STREAM_COMMAND_H

#include <cstdint>
#include <string>
#include <vector>

namespace qelta_cli {

struct StreamOptions {
    std::string host;
    std::vector<std::string> streams; // "KIND:INDEX"
    double seconds = 0;               // 0: no time limit
    uint64_t samples = 0;             // per stream; 0: no sample limit
    std::string format = "csv";
    std::string words = "f32";
    std::string output = "-";
};

// Returns the process's exit status; throws InputError or LibraryError.
int run_stream(const StreamOptions& options);

} // namespace qelta_cli

#endif
