// What the simulator's command line sets: where it listens, what it streams, and the faults it
// injects on purpose.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace pelkqelta::hub {

enum class MalformedNote { none, sensor_entry, record_list };

struct StreamName {
    int kind;
    int index;
};

struct HubOptions {
    std::string address = "127.0.0.1";
    std::string ready_file;
    bool quiet = false;
    std::string log_time = "utc"; // what starts each log line: utc, monotonic or none

    // Limits on what clients may hold.
    uint32_t max_connections = 64; // connections served at once; more are closed at once
    uint32_t idle_timeout_s = 300; // a connection with no byte in or out this long is closed

    // Streaming.
    std::vector<StreamName> streams;
    uint32_t rate = 1000;
    uint32_t packet_samples = 50;
    uint64_t samples_per_start = 0; // 0: stream until stopped
    uint16_t first_sequence = 0;
    uint32_t first_timestamp = 0;
    uint32_t sensor_entry_every_ms = 0;
    uint32_t record_list_every_ms = 0;

    // The hub's sample clock and the faults of its streams.
    double clock_ppm = 0;         // the hub's clock runs this many parts per million fast
    uint32_t drop_every = 0;      // every Nth packet of a stream is not sent (0: none)
    uint32_t burst_every_ms = 0;  // every MS of streaming packets are held back... (0: never)
    uint32_t burst_hold_ms = 100; // ...for this long, then released at once
    uint64_t restart_after = 0;   // after N packets a stream's counters start again (0: never)
    bool report_timing = false;   // log when each stream's first timestamp was due

    // Replay of a recording instead of the simulated state and streams.
    std::string replay;
    double replay_speed = 1.0;
    bool replay_loop = false;
    bool replay_strict = false;   // refuse a recording with anything that cannot be replayed
    size_t replay_connection = 0; // replay only this connection of the file (from 1); 0: all

    // Faults.
    std::set<uint8_t> no_answer;
    uint32_t delay_ms = 0;
    bool refuse = false;
    size_t chunk = 0;
    uint32_t chunk_pause_ms = 0;
    uint64_t close_after = 0;
    uint64_t reset_after = 0;
    MalformedNote malformed_note = MalformedNote::none;
};

// Parses the command line. Returns the options, or the exit status when the program should end
// at once (after --help, or with a usage error that has been printed).
struct ParsedOptions {
    HubOptions options;
    std::optional<int> exit_status;
};
ParsedOptions parse_options(int argc, char** argv);

} // namespace pelkqelta::hub
