// The pcapng writer: one section header, one raw-IPv4 interface with nanosecond timestamps, and
// one enhanced packet block per synthetic segment.
#include "capture_file.h"
#include "ipv4_tcp_packet.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/uio.h>
#include <unistd.h>

namespace pelkqelta::capture {
namespace {

inline constexpr uint32_t kSectionHeaderBlock = 0x0A0D0D0A;
inline constexpr uint32_t kInterfaceBlock = 1;
inline constexpr uint32_t kEnhancedPacketBlock = 6;
inline constexpr uint16_t kLinkTypeRaw = 101; // IPv4/IPv6 packets without a link header
inline constexpr uint16_t kOptionEnd = 0;
inline constexpr uint16_t kOptionTimestampResolution = 9;

// pcapng blocks are written in little-endian order (the byte-order mark tells readers so).
void append16(std::vector<uint8_t>& out, uint32_t value) {
    out.push_back(static_cast<uint8_t>(value));
    out.push_back(static_cast<uint8_t>(value >> 8));
}

// Low half first, low byte first within it, so 0x1A2B3C4D goes out as 4D 3C 2B 1A.
void append32(std::vector<uint8_t>& out, uint32_t value) {
    append16(out, value & 0xFFFF);
    append16(out, value >> 16);
}

// Starts a block: type and a length placeholder that finish_block fills in.
void start_block(std::vector<uint8_t>& block, uint32_t type) {
    block.clear();
    append32(block, type);
    append32(block, 0);
}

// Pads the body with zeros to a multiple of 4, then writes the block's total length twice:
// appended at the end and over the placeholder at bytes 4 to 7. The total counts both length
// fields, hence the 4 added before the trailing one exists. The interface block below has 28 bytes
// at this point, so both fields say 32. Nothing may be appended afterwards.
void finish_block(std::vector<uint8_t>& block) {
    while (block.size() % 4 != 0)
        block.push_back(0);
    const auto total = static_cast<uint32_t>(block.size() + 4);
    append32(block, total);
    for (int i = 0; i < 4; ++i)
        block[4 + i] = static_cast<uint8_t>(total >> (8 * i));
}

inline constexpr uint32_t kWindowLimit = 65535;
inline constexpr size_t kEnhancedHeaderSize = 28; // type, length, interface, time, two lengths
inline constexpr size_t kCopiedPayload = 4096;    // larger payloads are written in place
inline constexpr size_t kPendingLimit = 256 * 1024;

void put32(uint8_t* at, uint32_t value) {
    for (int i = 0; i < 4; ++i)
        at[i] = static_cast<uint8_t>(value >> (8 * i));
}

// Initial sequence numbers that differ between connections, as a live capture's would.
uint32_t initial_sequence(uint64_t time_ns, uint32_t salt) {
    // Depends on nothing but its arguments, so the same time and salt give the same number; the
    // salt keeps connections opened in the same nanosecond apart.
    return static_cast<uint32_t>((time_ns ^ (time_ns >> 29)) * 2654435761U) ^ salt;
}

} // namespace

CaptureWriter::CaptureWriter(const std::string& file_path) : path(file_path) {
    fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) throw CaptureError(path + ": cannot create: " + std::strerror(errno));
    // write_packet flushes once pending reaches kPendingLimit, and a copied packet adds at most 68
    // bytes of headers, 4096 of payload and 7 of tail. The reserve covers that 4171-byte
    // overshoot, so appending need not reallocate.
    pending.reserve(kPendingLimit + kCopiedPayload + 128);
    std::vector<uint8_t> block;

    start_block(block, kSectionHeaderBlock);
    append32(block, 0x1A2B3C4D); // byte-order mark
    append16(block, 1);          // version 1.0
    append16(block, 0);
    append32(block, 0xFFFFFFFF); // section length not given
    append32(block, 0xFFFFFFFF);
    finish_block(block);
    pending.insert(pending.end(), block.begin(), block.end());

    start_block(block, kInterfaceBlock);
    append16(block, kLinkTypeRaw);
    append16(block, 0);
    append32(block, 0x40000); // snapshot length: more than any segment
    append16(block, kOptionTimestampResolution);
    // The option's length counts its value alone, without the three padding bytes that follow it.
    append16(block, 1);
    block.push_back(9); // 10^-9 s
    block.resize(block.size() + 3, 0);
    append16(block, kOptionEnd);
    append16(block, 0);
    finish_block(block);
    pending.insert(pending.end(), block.begin(), block.end());
    // Writing the two header blocks now counts them in complete_bytes, so cutting back after a
    // later failure keeps them.
    flush();
}

CaptureWriter::~CaptureWriter() {
    try {
        flush();
    } catch (const CaptureError&) {
        // Nothing to report to from here; a caller that cares flushes first.
    }
    ::close(fd);
}

// Writes pending first and then the caller's pieces, which keeps packets in file order when a
// large payload bypasses the buffer. Everything is written before it returns, so the pieces need
// to live only for the call. Together, pending and the pieces must end at a block boundary, and
// count may be at most 4, as parts has room for pending plus four.
void CaptureWriter::write_out(const uint8_t* const* pieces, const size_t* sizes, int count) {
    if (failed) throw CaptureError(path + ": not written after an earlier write failure");
    iovec parts[5];
    size_t total = 0;
    int used = 0;
    if (!pending.empty()) parts[used++] = {pending.data(), pending.size()};
    for (int i = 0; i < count; ++i)
        if (sizes[i] != 0) parts[used++] = {const_cast<uint8_t*>(pieces[i]), sizes[i]};
    // Summed before the loop below, which shrinks the lengths as it goes.
    for (int i = 0; i < used; ++i)
        total += parts[i].iov_len;
    iovec* next = parts;
    while (used > 0) {
        const ssize_t written = ::writev(fd, next, used);
        if (written < 0 && errno == EINTR) continue;
        if (written < 0) {
            // Every write_out hands over whole blocks, so the size before it ends at a block:
            // cutting back there leaves a file that readers take to its last complete packet.
            const int error = errno;
            failed = true;
            pending.clear();
            if (::ftruncate(fd, static_cast<off_t>(complete_bytes)) == 0)
                ::lseek(fd, static_cast<off_t>(complete_bytes), SEEK_SET);
            throw CaptureError(path + ": write failed: " + std::strerror(error));
        }
        // writev may take only part of the data. With parts of 100, 68 and 5000 bytes and 120
        // written, the first part is dropped, 20 bytes are left over, and the next call starts 20
        // bytes into the second.
        auto left = static_cast<size_t>(written);
        while (used > 0 && left >= next->iov_len) {
            left -= next->iov_len;
            ++next;
            --used;
        }
        if (used > 0) {
            next->iov_base = static_cast<uint8_t*>(next->iov_base) + left;
            next->iov_len -= left;
        }
    }
    complete_bytes += total;
    pending.clear();
}

void CaptureWriter::flush() {
    if (!pending.empty() && !failed) write_out(nullptr, nullptr, 0);
}

// A connection number is an index into streams. Closed entries stay in place, so numbers are not
// reused and a closed one is rejected here. The reference is good until open_connection adds
// another stream.
CaptureWriter::Stream& CaptureWriter::stream_of(int connection) {
    if (connection < 0 || static_cast<size_t>(connection) >= streams.size() ||
        !streams[static_cast<size_t>(connection)].open)
        throw CaptureError(path + ": no open connection " + std::to_string(connection));
    return streams[static_cast<size_t>(connection)];
}

// Appends one segment as a complete block. It takes the sequence number from the sender's
// next_sequence but does not advance it: the caller does that afterwards, by the payload length,
// or by one for a SYN or FIN.
void CaptureWriter::write_packet(Stream& stream, Direction direction, uint8_t flags,
                                 const uint8_t* payload, size_t length, uint64_t time_ns) {
    const Side& from = direction == Direction::to_hub ? stream.client : stream.hub;
    Side& to = direction == Direction::to_hub ? stream.hub : stream.client;
    // A segment with ACK acknowledges all that the other side has sent so far, which also restarts
    // the in-flight count that write checks.
    if ((flags & tcp_flag::ack) != 0) to.acknowledged = to.next_sequence;
    TcpHeaderFields fields;
    fields.source_address = from.address;
    fields.destination_address = to.address;
    fields.source_port = from.port;
    fields.destination_port = to.port;
    fields.sequence = from.next_sequence;
    fields.acknowledgement = (flags & tcp_flag::ack) != 0 ? to.next_sequence : 0;
    fields.flags = flags;

    // The block: its header and the packet's headers, the payload, padding to 4 bytes and the
    // block's length once more.
    const size_t captured = kIpv4TcpHeadersSize + length;
    // 41 captured bytes need 3 bytes of padding, giving a total of 28 + 41 + 3 + 4 = 76; 40 need
    // none, because the outer remainder turns 4 into 0.
    const size_t padding = (4 - captured % 4) % 4;
    const auto total = static_cast<uint32_t>(kEnhancedHeaderSize + captured + padding + 4);
    uint8_t head[kEnhancedHeaderSize + kIpv4TcpHeadersSize];
    put32(head, kEnhancedPacketBlock);
    put32(head + 4, total);
    put32(head + 8, 0); // interface
    // The timestamp is stored as two 32-bit halves, the high one first, though each half is
    // little-endian.
    put32(head + 12, static_cast<uint32_t>(time_ns >> 32));
    put32(head + 16, static_cast<uint32_t>(time_ns));
    put32(head + 20, static_cast<uint32_t>(captured));
    put32(head + 24, static_cast<uint32_t>(captured));
    build_ipv4_tcp_headers(head + kEnhancedHeaderSize, fields, next_identification++, payload,
                           length);
    // Zero padding followed by the trailing length: at most 3 + 4 bytes.
    uint8_t tail[8] = {};
    put32(tail + padding, total);

    if (length <= kCopiedPayload) {
        pending.insert(pending.end(), head, head + sizeof head);
        if (length != 0) pending.insert(pending.end(), payload, payload + length);
        pending.insert(pending.end(), tail, tail + padding + 4);
        if (pending.size() >= kPendingLimit) flush();
    } else {
        const uint8_t* pieces[] = {head, payload, tail};
        const size_t sizes[] = {sizeof head, length, padding + 4};
        write_out(pieces, sizes, 3);
    }
}

// Writes the three-way handshake, all at one time. Each SYN uses up one sequence number, so
// next_sequence moves on before the other side's reply acknowledges it: a client starting at 1000
// is answered with 1001. Afterwards neither side has anything in flight. The stream is stored
// last, so a failed write leaves no connection behind.
int CaptureWriter::open_connection(uint32_t client_address, uint16_t client_port,
                                   uint32_t hub_address, uint64_t time_ns) {
    Stream stream;
    const uint32_t client_first = initial_sequence(time_ns, client_port);
    // The different salt gives the two sides different starting numbers for the same time and
    // port.
    const uint32_t hub_first = initial_sequence(time_ns, 0x5A5A5A5AU ^ client_port);
    stream.client = {client_address, client_port, client_first, client_first};
    stream.hub = {hub_address, kHubPort, hub_first, hub_first};
    stream.open = true;

    write_packet(stream, Direction::to_hub, tcp_flag::syn, nullptr, 0, time_ns);
    stream.client.next_sequence++;
    write_packet(stream, Direction::from_hub, tcp_flag::syn | tcp_flag::ack, nullptr, 0, time_ns);
    stream.hub.next_sequence++;
    write_packet(stream, Direction::to_hub, tcp_flag::ack, nullptr, 0, time_ns);

    streams.push_back(stream);
    return static_cast<int>(streams.size() - 1);
}

// Splits the bytes into segments of at most kMaxSegmentPayload, all with the same time; a length
// of 0 writes nothing.
void CaptureWriter::write(int connection, Direction direction, const uint8_t* bytes, size_t length,
                          uint64_t time_ns) {
    Stream& stream = stream_of(connection);
    Side& from = direction == Direction::to_hub ? stream.client : stream.hub;
    const Direction back = direction == Direction::to_hub ? Direction::from_hub : Direction::to_hub;
    while (length > 0) {
        const size_t piece = length < kMaxSegmentPayload ? length : kMaxSegmentPayload;
        // The receiver acknowledges before more is in flight than its 65535-byte window holds,
        // so analysers see a well-behaved connection rather than window-full warnings.
        if (from.next_sequence - from.acknowledged + piece > kWindowLimit)
            write_packet(stream, back, tcp_flag::ack, nullptr, 0, time_ns);
        write_packet(stream, direction, tcp_flag::psh | tcp_flag::ack, bytes, piece, time_ns);
        from.next_sequence += static_cast<uint32_t>(piece);
        bytes += piece;
        length -= piece;
    }
}

// Sends one side's FIN once; repeated calls, or calls after a reset, write nothing. The other
// direction stays open.
void CaptureWriter::close_half(int connection, Direction direction, uint64_t time_ns) {
    Stream& stream = stream_of(connection);
    Side& from = direction == Direction::to_hub ? stream.client : stream.hub;
    if (from.finished || stream.was_reset) return;
    write_packet(stream, direction, tcp_flag::fin | tcp_flag::ack, nullptr, 0, time_ns);
    // A FIN uses up one sequence number, so the peer's next ACK covers it.
    from.next_sequence++;
    from.finished = true;
    stream.last_finished = direction;
}

// After this, close_half writes nothing and close_connection only marks the stream closed.
void CaptureWriter::reset(int connection, Direction direction, uint64_t time_ns) {
    Stream& stream = stream_of(connection);
    if (stream.was_reset) return;
    write_packet(stream, direction, tcp_flag::rst | tcp_flag::ack, nullptr, 0, time_ns);
    stream.was_reset = true;
}

// Sends whichever FINs are still due, the client's first, then the final ACK. If the hub had
// already finished, the client's FIN is the last one and the hub acknowledges it. The number is
// invalid afterwards, so a second close throws.
void CaptureWriter::close_connection(int connection, uint64_t time_ns) {
    Stream& stream = stream_of(connection);
    if (!stream.was_reset) {
        close_half(connection, Direction::to_hub, time_ns);
        close_half(connection, Direction::from_hub, time_ns);
        // The last FIN's acknowledgement, from the side that closed first.
        const Direction last_ack =
            stream.last_finished == Direction::to_hub ? Direction::from_hub : Direction::to_hub;
        write_packet(stream, last_ack, tcp_flag::ack, nullptr, 0, time_ns);
    }
    stream.open = false;
}

} // namespace pelkqelta::capture
