#include "replay_streamer.h"

#include "link/commands.h"

#include <algorithm>
#include <cstring>

namespace pelkqelta::hub {
namespace {

// At most this many packets in one pass, so input is still read when packets are due at once.
constexpr int kMaxPacketsPerPass = 256;
// Due times lie at most this far from the replay's start (the recording's time line is at most a
// year, but slowed down it could leave 64-bit nanoseconds); no replay runs that long.
constexpr double kLongestWaitNs = 100.0 * 366 * 24 * 3600 * 1e9;

} // namespace

void ReplayStreamer::start(bool on, Clock::time_point now) {
    streaming = on;
    if (!on) return;
    // The first packet keeps its distance from the recorded start command; after a stop, the
    // next one keeps its distance from the one before it.
    base_time = now;
    base_offset = next == 0 ? std::chrono::nanoseconds{0} : recording.packets[next - 1].offset;
}

ReplayStreamer::Clock::time_point ReplayStreamer::due(size_t index) const {
    const auto recorded = recording.packets[index].offset - base_offset;
    const double scaled =
        std::clamp(static_cast<double>(recorded.count()) / speed, -kLongestWaitNs, kLongestWaitNs);
    return base_time + std::chrono::nanoseconds(static_cast<int64_t>(scaled));
}

std::optional<ReplayStreamer::Clock::time_point> ReplayStreamer::next_due() const {
    if (!streaming || next >= recording.packets.size()) return std::nullopt;
    return due(next);
}

void ReplayStreamer::produce(Clock::time_point now, StreamOutlet& out) {
    const auto& packets = recording.packets;
    const uint32_t selected = settings.selected_slots();
    for (int sent = 0; streaming && next < packets.size() && sent < kMaxPacketsPerPass &&
                       out.open() && due(next) <= now;
         ++sent) {
        const RecordedPacket& recorded = packets[next];
        if (recorded.slot == kNoSlot || (selected & (1U << recorded.slot)) != 0) {
            const std::vector<uint8_t>& packet = recorded.packet;
            uint8_t* payload = out.reserve_frame(NOTE_SAMPLES, packet.size());
            if (!packet.empty()) std::memcpy(payload, packet.data(), packet.size());
            out.commit_frame();
        }
        if (++next == packets.size() && loop) {
            // The recording again, from its first packet, right after its last.
            base_time = due(next - 1);
            base_offset = std::chrono::nanoseconds{0};
            next = 0;
        }
        if (!out.flush_if_large()) return;
    }
}

} // namespace pelkqelta::hub
