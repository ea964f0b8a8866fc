// The files a recording goes to: one FILE, or, with rotation, numbered files (rec.pcapng ->
// rec.1.pcapng, rec.2.pcapng, ...), each a complete capture that readers open on its own. A new
// file is begun once the current one would grow past a size, or once it is older than a time;
// the connections open then go on in the new file, each with a handshake of its own and the
// half-closes it has had, so that every file holds whole, readable connections (a frame can
// still be split between two files). A limit on the total size keeps the disk bounded: without
// rotation the recording stops (forwarding goes on) before FILE would pass it; with rotation the
// oldest files are removed.
#pragma once

#include "capture_file.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <vector>

namespace pelkqelta::proxy {

struct RecordingLimits {
    uint64_t max_size = 0;       // total bytes of the files kept; 0: none
    uint64_t rotate_size = 0;    // a file is not grown past this; 0: no rotation by size
    uint64_t rotate_seconds = 0; // a file is not written to after this; 0: none by time
    bool rotates() const { return rotate_size != 0 || rotate_seconds != 0; }
};

// The number `number` file name of `path`: the number goes before the last extension.
std::string numbered_path(const std::string& path, unsigned number);

// The capture writer's calls, over the files. Not synchronised: one thread writes.
class RecordingFiles {
  public:
    using Clock = std::chrono::steady_clock;

    // Creates the first file; throws capture::CaptureError.
    RecordingFiles(std::string path, RecordingLimits limits);
    RecordingFiles(const RecordingFiles&) = delete;
    RecordingFiles& operator=(const RecordingFiles&) = delete;

    int open_connection(uint32_t client_address, uint16_t client_port, uint32_t hub_address,
                        uint64_t time_ns);
    void write(int connection, capture::Direction direction, const uint8_t* bytes, size_t length,
               uint64_t time_ns);
    void close_half(int connection, capture::Direction direction, uint64_t time_ns);
    void reset(int connection, capture::Direction direction, uint64_t time_ns);
    void close_connection(int connection, uint64_t time_ns);
    void flush();

    // The file written to now.
    const std::string& current_path() const { return current; }
    // Whether the total size limit ended the recording (only without rotation).
    bool stopped_at_limit() const { return stopped; }

  private:
    struct Tracked {
        uint32_t client_address;
        uint16_t client_port;
        uint32_t hub_address;
        bool finished[2] = {false, false}; // the FIN of each direction written
        bool open = true;                  // not reset nor closed
        int writer_id = -1;
    };

    // Makes room for an event of `length` bytes: begins a new file (for a connection's opening
    // or its data) or stops as the limits say. False when the event is not to be written.
    bool make_room(size_t length, uint64_t time_ns, bool may_begin_file);
    void begin_file(uint64_t time_ns);
    void remove_oldest();
    Tracked* tracked(int connection);

    std::string path;
    RecordingLimits limits;
    std::unique_ptr<capture::CaptureWriter> writer;
    std::string current;
    Clock::time_point current_since;
    uint64_t empty_size = 0; // a file holding no packet yet
    unsigned next_number = 1;
    struct Kept {
        std::string path;
        uint64_t size;
    };
    std::deque<Kept> kept; // earlier files, oldest first
    uint64_t kept_total = 0;
    std::vector<Tracked> connections;
    bool stopped = false;
};

} // namespace pelkqelta::proxy
