// `qelta stream`: receive chosen sample streams and write them out.
#ifndef QELTA_CLI_STREAM_COMMAND_H
#define QELTA_CLI_STREAM_COMMAND_H

#include <cstdint>
#include <string>
#include <vector>

namespace pelkqelta::cli {

struct StreamOptions {
    std::string host;
    std::vector<std::string> streams; // "KIND:INDEX"
    double seconds = 0;               // 0: not given (the defaults below apply)
    uint64_t samples = 0;             // per stream; 0: no sample limit
    bool select = false;              // send a channel selection of exactly `streams` first
    std::string format = "csv";
    std::string words = "f32";
    std::string output = "-";
};

// Receiving time without --seconds: with --samples (a limit), and without it.
constexpr double kDefaultSampleLimitSeconds = 10;
constexpr double kDefaultSeconds = 5;
// The largest --seconds accepted.
constexpr double kMaxSeconds = 1e6;

// Returns the process's exit status: 0, 1 when the output fails, nothing arrives at all or
// --samples falls short, 130 after SIGINT (0 after SIGTERM unless nothing arrived). Throws
// InputError or LibraryError.
int run_stream(const StreamOptions& options);

} // namespace pelkqelta::cli

#endif
