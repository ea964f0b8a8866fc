// read_capture: the file's packets, through the link layer and IPv4, into TCP reassembly.
#include "capture_file.h"
#include "capture_records.h"
#include "ipv4_tcp_packet.h"
#include "link_layer.h"
#include "tcp_reassembly.h"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>
#include <set>

namespace pelkqelta::capture {

std::vector<Connection> read_capture(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw CaptureError(path + ": cannot open: " + std::strerror(errno));
    const std::vector<uint8_t> file{std::istreambuf_iterator<char>(in),
                                    std::istreambuf_iterator<char>()};
    if (in.bad()) throw CaptureError(path + ": cannot read: " + std::strerror(errno));

    TcpReassembly reassembly;
    std::set<uint32_t> unsupported;
    for_each_packet(path, file, [&](const CapturedPacket& packet) {
        if (!link_type_supported(packet.link_type)) {
            unsupported.insert(packet.link_type);
            return;
        }
        const auto ip = ipv4_packet_of(packet.link_type, packet.data, packet.length);
        if (!ip) return;
        const auto tcp = parse_ipv4_tcp_packet(ip->first, ip->second);
        if (tcp) reassembly.add(*tcp, packet.time_ns);
    });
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
