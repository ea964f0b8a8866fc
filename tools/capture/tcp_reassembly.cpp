/*
 * Turns 32-bit sequence numbers into 64-bit stream offsets and appends each new run of bytes to
 * its connection as a segment. add() finds the connection through `current`, which holds indexes
 * into `tracked`, opens one when needed and hands the payload to take(), which appends what is due
 * and parks what is early. Each direction's `next` offset decides between the two. finish()
 * belongs after the last add(): a segment still parked then means missing bytes; otherwise the
 * connections are moved out and both containers emptied.
 */
#include "tcp_reassembly.h"

namespace pelkqelta::capture {

void TcpReassembly::add(const TcpPacketView& packet, uint64_t time_ns) {
    const TcpHeaderFields& f = packet.fields;
    Direction direction;
    Key key;
    // Both directions build the same key, client first, so a reply finds the connection its
    // request opened.
    if (f.destination_port == kHubPort) {
        direction = Direction::to_hub;
        key = {packet.source, f.source_port, packet.destination};
    } else if (f.source_port == kHubPort) {
        direction = Direction::from_hub;
        key = {packet.destination, f.destination_port, packet.source};
    } else {
        return;
    }
    const bool syn = (f.flags & tcp_flag::syn) != 0;
    const bool opening = syn && (f.flags & tcp_flag::ack) == 0 && direction == Direction::to_hub;

    auto found = current.find(key);
    bool fresh = found == current.end();
    // Without this, a client port used again would append the new connection's bytes to the old
    // one. A SYN with the recorded sequence number is a retransmission and opens nothing. If no
    // SYN was recorded, held or stored data shows that the entry belongs to an earlier connection;
    // with no data, the SYN adopts the entry.
    if (!fresh && opening) {
        // A SYN of its own (not a retransmitted one) on a used key opens a new connection.
        const Tracked& old = tracked[found->second];
        const bool has_data = !old.connection.segments.empty() || !old.streams[0].held.empty() ||
                              !old.streams[1].held.empty();
        fresh = (old.syn_seen && old.syn_sequence != f.sequence) || (!old.syn_seen && has_data);
    }
    if (fresh) {
        Tracked next;
        next.connection.ipv6 = packet.ipv6;
        next.connection.client_ip = std::get<0>(key);
        next.connection.client_port = std::get<1>(key);
        next.connection.hub_ip = std::get<2>(key);
        if (!packet.ipv6) {
            const bool up = direction == Direction::to_hub;
            next.connection.client_address = up ? f.source_address : f.destination_address;
            next.connection.hub_address = up ? f.destination_address : f.source_address;
        }
        tracked.push_back(std::move(next));
        // An index stays valid when `tracked` grows and moves its elements, which a pointer would
        // not. An older connection of the same key stays in `tracked` for finish() but receives no
        // more segments.
        current[key] = tracked.size() - 1;
        found = current.find(key);
    }
    Tracked& connection = tracked[found->second];
    StreamState& stream = connection.streams[static_cast<int>(direction)];

    if (syn) {
        if (opening) {
            connection.syn_seen = true;
            connection.syn_sequence = f.sequence;
        }
        // A SYN takes up one sequence number, so SYN 1000 puts stream byte 0 at 1001. A repeated
        // SYN must not move that origin once offsets depend on it.
        if (!stream.started) {
            stream.started = true;
            stream.first_sequence = f.sequence + 1;
        }
        return; // a SYN carries no data that reaches the application here
    }
    // Must come before the mid-stream start below, so that a bare acknowledgement does not fix the
    // stream's origin.
    if (packet.sent_length == 0) return;
    if (!stream.started) { // the capture began in the middle of the connection
        stream.started = true;
        stream.first_sequence = f.sequence;
    }
    // The segment's place relative to the next expected byte, across sequence-number wrap.
    const uint32_t expected = stream.first_sequence + static_cast<uint32_t>(stream.next);
    // The signed difference places the segment up to 2^31 bytes either side of `expected`. With
    // first_sequence 0xfffffff0 and next 32, expected wraps to 0x10; a segment at 0x18 has
    // distance 8 and so offset 40.
    const auto distance = static_cast<int32_t>(f.sequence - expected);
    // Keeps the sum below from going under zero: with next 32, a distance of -8 gives offset 24,
    // while -40 is dropped. Widening before the negation covers the lowest int32 value, which has
    // no positive counterpart.
    if (distance < 0 && static_cast<uint64_t>(-static_cast<int64_t>(distance)) > stream.next)
        return; // from before the stream began
    const uint64_t offset = stream.next + static_cast<uint64_t>(static_cast<int64_t>(distance));
    take(connection, direction, offset, packet.payload, packet.payload_length, time_ns);
}

void TcpReassembly::take(Tracked& connection, Direction direction, uint64_t offset,
                         const uint8_t* bytes, size_t length, uint64_t time_ns) {
    StreamState& stream = connection.streams[static_cast<int>(direction)];
    if (offset > stream.next) {
        Held& held = stream.held[offset];
        // Of several early segments at one offset the longest is kept. A newly made entry is
        // empty, so the first arrival fills it.
        if (length > held.bytes.size())
            held = {time_ns, std::vector<uint8_t>(bytes, bytes + length)};
        return;
    }
    // Needs `at` <= stream.next, or `skip` would wrap; the early return above and the loop
    // condition below both ensure it. With next 100, 30 bytes at 90 skip 10, append 20 and move
    // next to 120.
    auto emit = [&](uint64_t at, const uint8_t* data, size_t count, uint64_t time) {
        const uint64_t skip = stream.next - at;
        if (skip >= count) return; // retransmitted: every byte is there already
        connection.connection.segments.push_back(
            {direction, time, std::vector<uint8_t>(data + skip, data + count)});
        stream.next = at + count;
    };
    emit(offset, bytes, length, time_ns);
    // The map is ordered by offset, so its first entry is the only one to test. Entries keep their
    // own capture time, and are erased even when they add nothing, so whatever remains lies beyond
    // a hole.
    while (!stream.held.empty() && stream.held.begin()->first <= stream.next) {
        auto first = stream.held.begin();
        emit(first->first, first->second.bytes.data(), first->second.bytes.size(),
             first->second.time_ns);
        stream.held.erase(first);
    }
}

std::vector<Connection> TcpReassembly::finish(const std::string& name) {
    std::vector<Connection> connections;
    connections.reserve(tracked.size());
    for (Tracked& t : tracked) {
        for (int d = 0; d < 2; ++d) {
            const StreamState& stream = t.streams[d];
            // take() leaves only segments beyond `next`, so any left over proves a gap. With next
            // 100 and the first held at 150, the bytes missing are 100 up to but not including
            // 150.
            if (stream.held.empty()) continue;
            const std::string client =
                endpoint_text(t.connection.client_ip, t.connection.client_port);
            const std::string hub = endpoint_text(t.connection.hub_ip, kHubPort);
            throw CaptureError(name + ": gap in the stream " +
                               (d == 0 ? client + " -> " + hub : hub + " -> " + client) +
                               ": bytes " + std::to_string(stream.next) + " to " +
                               std::to_string(stream.held.begin()->first) + " are missing");
        }
        connections.push_back(std::move(t.connection));
    }
    // Cleared together, because the indexes in `current` mean nothing without `tracked`.
    tracked.clear();
    current.clear();
    return connections;
}

} // namespace pelkqelta::capture
