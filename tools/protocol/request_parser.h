// Takes request frames out of the bytes a client sends, with no I/O of its own: bytes go in
// (written into space() by a receive, or copied in by feed()), complete requests and reports of
// bad input come out through a RequestSink. Every result depends only on the bytes, never on how
// they were split into chunks.
//
// Frames are found by the tools' shared scanner (frame_scanner.h), with its resynchronisation:
// bytes before a frame's start bytes are skipped; a header whose length is impossible, and a
// frame whose check value is wrong (when checked), lose their two start bytes and the search goes
// on right after them, so a valid request behind garbage, or hidden inside a bad frame, is still
// found.
#pragma once

#include "frame_scanner.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace pelkqelta::protocol {

// A frame that stays incomplete this long is taken for garbage (drop_incomplete()), so that a
// stray start byte pair with a plausible length cannot hold up the requests after it for good.
inline constexpr std::chrono::milliseconds kIncompleteFrameLimit{1000};

// One complete request frame, valid only during the RequestSink call that receives it.
struct RequestFrame {
    const uint8_t* bytes; // the whole frame, header included
    size_t length;
    bool check_value_ok; // always true when the parser rejects bad check values

    uint8_t sequence() const { return bytes[2]; }
    uint8_t code() const { return bytes[3]; }
    const uint8_t* payload() const { return bytes + 7; }
    size_t payload_length() const { return length - 7; }
};

enum class BadInputKind {
    skipped_bytes,   // `count` bytes that start no request frame
    short_length,    // a header whose length (`length`) is below the header's own 7 bytes
    long_length,     // a header whose length (`length`) exceeds the longest request accepted
    bad_check_value, // a frame whose check value is `check`, where `expected` was due
    stale_frame,     // an incomplete frame of `count` bytes, given up by drop_incomplete()
};

struct BadInput {
    BadInputKind kind;
    uint8_t code = 0;
    size_t count = 0;
    size_t length = 0;
    uint8_t check = 0;
    uint8_t expected = 0;
};

class RequestSink {
  public:
    virtual ~RequestSink() = default;
    // A request; returning false stops this parse, leaving the bytes after it for the next one.
    virtual bool request(const RequestFrame& frame) = 0;
    virtual void bad_input(const BadInput& what) = 0;
};

struct ParserRules {
    size_t max_length = 1024;           // longest request frame accepted, 7..65535
    bool reject_bad_check_value = true; // false: deliver such frames, flagged
};

class RequestParser {
  public:
    explicit RequestParser(ParserRules rules = {});

    // Free room at the end of the buffer for a receive to write into; never empty unless a sink
    // stopped parsing with the buffer full.
    uint8_t* space() { return buffer.data() + used; }
    size_t space_size() const { return buffer.size() - used; }
    // Parses after `count` bytes were written to space(). Returns whether any byte was consumed.
    bool commit(size_t count, RequestSink& sink);
    // Copies `count` bytes in and parses them; returns whether any byte was consumed. When the
    // sink stops parsing, the bytes not copied in yet are left out.
    bool feed(const uint8_t* bytes, size_t count, RequestSink& sink);

    // Whether the sink stopped the last parse; bytes after the stop wait for commit(0, ...).
    bool stopped() const { return halted; }
    // Bytes kept for a frame that is not complete yet (or not parsed yet after a stop).
    size_t buffered() const { return used - start; }
    // Gives up the incomplete frame at the start of the buffer: reports it, drops its start
    // bytes and searches the rest again.
    void drop_incomplete(RequestSink& sink);
    // Reports bytes skipped so far that no later frame has reported yet.
    void report_skipped(RequestSink& sink);

  private:
    bool parse(RequestSink& sink);
    void report(RequestSink& sink, const BadInput& what);

    ParserRules rules;
    std::vector<uint8_t> buffer;
    CheckIndex checks; // over buffer, from its first byte
    size_t start = 0;  // the first byte not parsed yet
    size_t used = 0;   // the end of the bytes received
    size_t skipped = 0;
    bool halted = false; // the sink stopped the last parse
};

} // namespace pelkqelta::protocol
