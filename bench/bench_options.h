// The benchmarks' command lines. System headers only, like bench_sockets.h. Messages start with
// the program's name; a bad option ends the program with status 2.
#pragma once

#include <cerrno> // program_invocation_short_name
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace pelkqelta::bench {

// The value of option `name`, a number from 1 to 1000000; anything else ends the program.
inline int parse_int(const char* text, const char* name) {
    char* end = nullptr;
    const long value = std::strtol(text, &end, 10);
    if (end == text || *end != '\0' || value <= 0 || value > 1000000) {
        std::fprintf(stderr, "%s: %s needs a positive number, not '%s'\n",
                     program_invocation_short_name, name, text);
        std::exit(2);
    }
    return static_cast<int>(value);
}

// What the loopback receivers' benchmarks are asked for: how many interleaved runs of how many
// MiB, and the CPUs of the receiving thread and of the hub's threads, each on one of its own so
// that the receivers are compared on equal terms (-1: wherever the scheduler likes).
struct RunOptions {
    int runs;
    int megabytes;
    int receiver_cpu = -1;
    int hub_cpu = -1;
};

// Their command line: [--runs N] [--megabytes N] [--cpus receiver,hub]; `defaults` for options
// not given.
inline RunOptions parse_run_options(int argc, char** argv, RunOptions defaults) {
    RunOptions options = defaults;
    for (int i = 1; i + 1 < argc; i += 2) {
        if (std::strcmp(argv[i], "--runs") == 0) {
            options.runs = parse_int(argv[i + 1], "--runs");
        } else if (std::strcmp(argv[i], "--megabytes") == 0) {
            options.megabytes = parse_int(argv[i + 1], "--megabytes");
        } else if (std::strcmp(argv[i], "--cpus") == 0) {
            if (std::sscanf(argv[i + 1], "%d,%d", &options.receiver_cpu, &options.hub_cpu) != 2) {
                std::fprintf(stderr, "%s: --cpus needs two CPU numbers, a,b\n",
                             program_invocation_short_name);
                std::exit(2);
            }
        } else {
            std::fprintf(stderr, "usage: %s [--runs N] [--megabytes N] [--cpus receiver,hub]\n",
                         program_invocation_short_name);
            std::exit(2);
        }
    }
    return options;
}

} // namespace pelkqelta::bench
