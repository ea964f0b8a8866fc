// Capture files of hub sessions: a pcapng writer of synthetic IPv4/TCP segments and a reader of
// pcapng and pcap files that reassembles the TCP connections (IPv4 or IPv6) to port 3000. No
// network I/O here.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

namespace pelkqelta::capture {

inline constexpr uint16_t kHubPort = 3000;

// A capture that cannot be read, or is not of this protocol: the message says what and where,
// e.g. "session.pcapng: truncated block at byte 4096" or "x.pcap: no TCP port 3000 traffic".
class CaptureError : public std::runtime_error {
    using std::runtime_error::runtime_error;
};

enum class Direction : uint8_t { to_hub, from_hub };

struct Segment { // TCP payload bytes of one direction, in stream order
    Direction direction;
    uint64_t time_ns; // capture time (ns since the Unix epoch)
    std::vector<uint8_t> bytes;
};

struct Connection {          // one TCP connection to port 3000, reassembled
    uint32_t client_address; // IPv4, host order; 0 for IPv6
    uint16_t client_port;
    uint32_t hub_address; // IPv4, host order (hub port is 3000); 0 for IPv6
    bool ipv6 = false;
    std::array<uint8_t, 16> client_ip{}, hub_ip{}; // either family (IPv4 as ::ffff:a.b.c.d)
    std::vector<Segment> segments; // both directions interleaved in capture order; retransmissions
                                   // and overlaps removed, so concatenating one direction's bytes
                                   // gives exactly that direction's byte stream
};

// The largest capture read_capture() reads (1 GiB): it reads the whole file, and replays keep
// every packet in memory.
inline constexpr size_t kMaxCaptureBytes = size_t{1} << 30;

// Reads a pcapng or pcap file (Ethernet, Linux cooked SLL/SLL2, raw IP link types; IPv4 and
// IPv6) and reassembles every TCP connection with port 3000. Throws CaptureError on a damaged
// file, a gap in a stream, a file over kMaxCaptureBytes or one that is neither a regular file
// nor a pipe, packets cut by the capture's snap length, or a file with no port-3000
// connection. With `warnings`, a file that ends inside a block (cut short while it was written
// or copied) gives the connections of its complete blocks and one warning instead.
std::vector<Connection> read_capture(const std::string& path,
                                     std::vector<std::string>* warnings = nullptr);

// "127.0.0.1:40000", or "[::1]:40000" for IPv6.
std::string endpoint_text(const std::array<uint8_t, 16>& address, uint16_t port);

// Writes a pcapng file of synthetic IPv4/TCP segments (handshake, data with consistent sequence and
// acknowledgement numbers, FIN) so packet analysers reassemble the streams as a live capture.
// Not synchronised: one thread writes at a time.
class CaptureWriter {
  public:
    explicit CaptureWriter(const std::string& path); // throws CaptureError
    ~CaptureWriter();
    CaptureWriter(const CaptureWriter&) = delete;
    CaptureWriter& operator=(const CaptureWriter&) = delete;

    // Returns a connection id; writes the SYN/SYN-ACK/ACK at `time_ns`.
    int open_connection(uint32_t client_address, uint16_t client_port, uint32_t hub_address,
                        uint64_t time_ns);
    // Split into segments of at most kMaxSegmentPayload bytes.
    void write(int connection, Direction direction, const uint8_t* bytes, size_t length,
               uint64_t time_ns);
    // Writes a FIN from the side sending in `direction`: that side closed its half. Once only.
    void close_half(int connection, Direction direction, uint64_t time_ns);
    // Writes a RST from the side sending in `direction`; the connection ends there, and
    // close_connection adds nothing more to it.
    void reset(int connection, Direction direction, uint64_t time_ns);
    // Writes a FIN from each side that has not sent one, and the last ACK; the id is not used
    // again.
    void close_connection(int connection, uint64_t time_ns);
    // The file is complete and readable after every flush. A write that fails cuts the file
    // back to its last complete block and throws; the writer then writes nothing more.
    void flush();

    // The file's size once what is written so far reaches it.
    uint64_t size() const { return complete_bytes + pending.size(); }

    // The largest TCP payload of one synthetic segment: a 65535-byte IPv4 packet.
    static constexpr size_t kMaxSegmentPayload = 65495;

  private:
    struct Side {
        uint32_t address;
        uint16_t port;
        uint32_t next_sequence;
        uint32_t acknowledged; // how far the other side has acknowledged this side's bytes
        bool finished = false; // its FIN written
    };
    struct Stream {
        Side client;
        Side hub;
        bool open = false;
        bool was_reset = false;
        Direction last_finished = Direction::from_hub; // the side whose FIN came last
    };
    void write_packet(Stream& stream, Direction direction, uint8_t flags, const uint8_t* payload,
                      size_t length, uint64_t time_ns);
    // Writes `pending` and then the given pieces, all of them, in as few system calls as it can.
    void write_out(const uint8_t* const* pieces, const size_t* sizes, int count);
    Stream& stream_of(int connection);

    std::string path;
    int fd = -1;
    std::vector<Stream> streams;
    // Small blocks gather here and go to the file together; a large packet's payload goes
    // straight from the caller's buffer, never copied.
    std::vector<uint8_t> pending;
    uint16_t next_identification = 1;
    uint64_t complete_bytes = 0; // the file's size after the last write that succeeded
    bool failed = false;
};

} // namespace pelkqelta::capture
