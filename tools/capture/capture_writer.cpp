// The pcapng writer: one section header, one raw-IPv4 interface with nanosecond timestamps, and
// one enhanced packet block per synthetic segment.
#include "capture_file.h"
#include "ipv4_tcp_packet.h"

#include <cerrno>
#include <cstring>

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

void finish_block(std::vector<uint8_t>& block) {
    while (block.size() % 4 != 0)
        block.push_back(0);
    const auto total = static_cast<uint32_t>(block.size() + 4);
    append32(block, total);
    for (int i = 0; i < 4; ++i)
        block[4 + i] = static_cast<uint8_t>(total >> (8 * i));
}

inline constexpr uint32_t kWindowLimit = 65535;

// Initial sequence numbers that differ between connections, as a live capture's would.
uint32_t initial_sequence(uint64_t time_ns, uint32_t salt) {
    return static_cast<uint32_t>((time_ns ^ (time_ns >> 29)) * 2654435761U) ^ salt;
}

} // namespace

CaptureWriter::CaptureWriter(const std::string& file_path) : path(file_path) {
    file = std::fopen(path.c_str(), "wb");
    if (file == nullptr) throw CaptureError(path + ": cannot create: " + std::strerror(errno));
    packet.reserve(kIpv4TcpHeadersSize + kMaxSegmentPayload);
    block.reserve(kIpv4TcpHeadersSize + kMaxSegmentPayload + 64);

    start_block(block, kSectionHeaderBlock);
    append32(block, 0x1A2B3C4D); // byte-order mark
    append16(block, 1);          // version 1.0
    append16(block, 0);
    append32(block, 0xFFFFFFFF); // section length not given
    append32(block, 0xFFFFFFFF);
    finish_block(block);
    write_block(block);

    start_block(block, kInterfaceBlock);
    append16(block, kLinkTypeRaw);
    append16(block, 0);
    append32(block, 0x40000); // snapshot length: more than any segment
    append16(block, kOptionTimestampResolution);
    append16(block, 1);
    block.push_back(9); // 10^-9 s
    block.resize(block.size() + 3, 0);
    append16(block, kOptionEnd);
    append16(block, 0);
    finish_block(block);
    write_block(block);
    flush();
}

CaptureWriter::~CaptureWriter() {
    if (file != nullptr) std::fclose(file);
}

void CaptureWriter::write_block(const std::vector<uint8_t>& bytes) {
    if (std::fwrite(bytes.data(), 1, bytes.size(), file) != bytes.size())
        throw CaptureError(path + ": write failed: " + std::strerror(errno));
}

void CaptureWriter::flush() {
    if (std::fflush(file) != 0)
        throw CaptureError(path + ": write failed: " + std::strerror(errno));
}

CaptureWriter::Stream& CaptureWriter::stream_of(int connection) {
    if (connection < 0 || static_cast<size_t>(connection) >= streams.size() ||
        !streams[static_cast<size_t>(connection)].open)
        throw CaptureError(path + ": no open connection " + std::to_string(connection));
    return streams[static_cast<size_t>(connection)];
}

void CaptureWriter::write_packet(Stream& stream, Direction direction, uint8_t flags,
                                 const uint8_t* payload, size_t length, uint64_t time_ns) {
    const Side& from = direction == Direction::to_hub ? stream.client : stream.hub;
    Side& to = direction == Direction::to_hub ? stream.hub : stream.client;
    if ((flags & tcp_flag::ack) != 0) to.acknowledged = to.next_sequence;
    TcpHeaderFields fields;
    fields.source_address = from.address;
    fields.destination_address = to.address;
    fields.source_port = from.port;
    fields.destination_port = to.port;
    fields.sequence = from.next_sequence;
    fields.acknowledgement = (flags & tcp_flag::ack) != 0 ? to.next_sequence : 0;
    fields.flags = flags;
    build_ipv4_tcp_packet(packet, fields, next_identification++, payload, length);

    start_block(block, kEnhancedPacketBlock);
    append32(block, 0); // interface
    append32(block, static_cast<uint32_t>(time_ns >> 32));
    append32(block, static_cast<uint32_t>(time_ns));
    append32(block, static_cast<uint32_t>(packet.size()));
    append32(block, static_cast<uint32_t>(packet.size()));
    block.insert(block.end(), packet.begin(), packet.end());
    finish_block(block);
    write_block(block);
}

int CaptureWriter::open_connection(uint32_t client_address, uint16_t client_port,
                                   uint32_t hub_address, uint64_t time_ns) {
    Stream stream;
    const uint32_t client_first = initial_sequence(time_ns, client_port);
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

void CaptureWriter::close_connection(int connection, uint64_t time_ns) {
    Stream& stream = stream_of(connection);
    write_packet(stream, Direction::to_hub, tcp_flag::fin | tcp_flag::ack, nullptr, 0, time_ns);
    stream.client.next_sequence++;
    write_packet(stream, Direction::from_hub, tcp_flag::fin | tcp_flag::ack, nullptr, 0, time_ns);
    stream.hub.next_sequence++;
    write_packet(stream, Direction::to_hub, tcp_flag::ack, nullptr, 0, time_ns);
    stream.open = false;
}

} // namespace pelkqelta::capture
