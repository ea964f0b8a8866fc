// read_capture: the file's packets, through the link layer and IPv4, into TCP reassembly.
#include "capture_file.h"
#include "capture_records.h"
#include "ipv4_tcp_packet.h"
#include "link_layer.h"
#include "tcp_reassembly.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <set>
#include <sys/stat.h>
#include <unistd.h>

namespace pelkqelta::capture {

// An IPv6 address has colons of its own, so it goes in brackets to keep the port apart: the text
// "::1" with port 3000 gives "[::1]:3000". An address without a colon is taken as IPv4 and left
// bare.
std::string endpoint_text(const std::array<uint8_t, 16>& address, uint16_t port) {
    const std::string text = address_text(address);
    const bool ipv6 = text.find(':') != std::string::npos;
    return (ipv6 ? "[" + text + "]" : text) + ":" + std::to_string(port);
}

namespace {

const std::string kLimitText = std::to_string(kMaxCaptureBytes) + " bytes (" +
                               std::to_string(kMaxCaptureBytes >> 30) + " GiB) a capture may have";

// The whole file. Only a regular file or a pipe can hold a capture: a directory or a device
// (an endless one such as /dev/zero) is refused by name before anything is read, a regular file
// larger than the limit by its size, and a pipe once it has given more.
std::vector<uint8_t> file_bytes(const std::string& path) {
    const int descriptor = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (descriptor < 0) throw CaptureError(path + ": cannot open: " + std::strerror(errno));
    const std::unique_ptr<const int, void (*)(const int*)> closer(
        &descriptor, [](const int* open) { ::close(*open); });
    struct stat status {};
    if (::fstat(descriptor, &status) != 0)
        throw CaptureError(path + ": cannot read: " + std::strerror(errno));
    if (S_ISDIR(status.st_mode)) throw CaptureError(path + ": is a directory, not a capture");
    if (!S_ISREG(status.st_mode) && !S_ISFIFO(status.st_mode))
        throw CaptureError(path + ": is neither a regular file nor a pipe, so not a capture");
    const auto size = static_cast<uint64_t>(status.st_size);
    if (S_ISREG(status.st_mode) && size > kMaxCaptureBytes)
        throw CaptureError(path + ": its " + std::to_string(size) + " bytes are more than the " +
                           kLimitText);
    std::vector<uint8_t> bytes;
    if (S_ISREG(status.st_mode)) bytes.reserve(static_cast<size_t>(size));
    uint8_t chunk[65536];
    for (;;) {
        const ssize_t got = ::read(descriptor, chunk, sizeof chunk);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) throw CaptureError(path + ": cannot read: " + std::strerror(errno));
        if (got == 0) return bytes;
        // A file that grows while it is read ends up here too.
        if (bytes.size() + static_cast<size_t>(got) > kMaxCaptureBytes)
            throw CaptureError(path + ": more than the " + kLimitText);
        bytes.insert(bytes.end(), chunk, chunk + got);
    }
}

} // namespace

std::vector<Connection> read_capture(const std::string& path, std::vector<std::string>* warnings) {
    const std::vector<uint8_t> file = file_bytes(path);

    TcpReassembly reassembly;
    std::set<uint32_t> unsupported;
    std::string cut_short;
    size_t number = 0;
    for_each_packet(
        path, file,
        [&](const CapturedPacket& packet) {
            ++number;
            if (!link_type_supported(packet.link_type)) {
                unsupported.insert(packet.link_type);
                return;
            }
            const auto ip = ip_packet_of(packet.link_type, packet.data, packet.length);
            if (!ip) return;
            const auto tcp = parse_ip_tcp_packet(ip->first, ip->second);
            if (!tcp) return;
            const bool hub_traffic =
                tcp->fields.source_port == kHubPort || tcp->fields.destination_port == kHubPort;
            // Bytes the capture did not keep would leave every later frame of the stream
            // misplaced: say why, rather than report the hole they leave.
            if (hub_traffic && tcp->payload_length < tcp->sent_length) {
                const std::string limit =
                    packet.snap_length != 0
                        ? "the snap length of " + std::to_string(packet.snap_length) + " bytes"
                        : "the capture's snap length";
                throw CaptureError(path + ": packet " + std::to_string(number) +
                                   " was captured only up to " + limit + " (" +
                                   std::to_string(tcp->payload_length) + " of its " +
                                   std::to_string(tcp->sent_length) +
                                   " TCP payload bytes); capture whole packets (snap length 0)");
            }
            reassembly.add(*tcp, packet.time_ns);
        },
        warnings != nullptr ? &cut_short : nullptr);
    if (!cut_short.empty()) warnings->push_back(path + ": " + cut_short);
    std::vector<Connection> connections = reassembly.finish(path);
    if (connections.empty()) {
        if (!unsupported.empty())
            throw CaptureError(path + ": no TCP port 3000 traffic (link type " +
                               std::to_string(*unsupported.begin()) + " is not supported)");
        throw CaptureError(path + ": no TCP port 3000 traffic");
    }
    return connections;
}

} // namespace pelkqelta::capture
