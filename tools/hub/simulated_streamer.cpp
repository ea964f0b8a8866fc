/*
 * Produces RTP packets on a schedule computed from the time of the last start. start() sets the
 * time origin and rewinds the tick counter, next_due() tells the caller when the next tick may go
 * out, and produce() works through the ticks that are due, writing one frame per enabled stream
 * into the outlet. Sequence numbers and timestamps belong to the connection and carry on across
 * stops and starts.
 */
#include "simulated_streamer.h"

#include "hub_log.h"
#include "link/commands.h"

#include <algorithm>
#include <cinttypes>

namespace pelkqelta::hub {
namespace {

// At most this many packet periods are caught up in one pass, so input is still read.
constexpr uint64_t kMaxTicksPerPass = 64;
constexpr size_t kRtpHeaderSize = 12;
constexpr uint8_t kRtpVersion2 = 0x80;
constexpr uint8_t kRtpPayloadType = 96; // first dynamic payload type

// Most significant byte first, as RTP wants: 0x1234 in 2 bytes becomes 12 34. Bits above the given
// width are dropped.
void put_be(uint8_t* at, uint32_t value, int bytes) {
    for (int i = 0; i < bytes; ++i)
        at[i] = static_cast<uint8_t>(value >> (8 * (bytes - 1 - i)));
}

} // namespace

// A positive clock_ppm makes the hub's clock run fast: a rate of 1000 with 100 ppm gives 1e9 /
// 1000.1, about 999900 ns per sample instead of 1000000.
SimulatedStreamer::SimulatedStreamer(const HubOptions& hub_options, HubState& hub_state)
    : options(hub_options), state(hub_state),
      ns_per_sample(1e9L / (static_cast<long double>(hub_options.rate) *
                            (1.0L + static_cast<long double>(hub_options.clock_ppm) / 1e6L))) {
    // One bit per slot; the 28 slots fit the 32-bit mask.
    for (const StreamName& stream : options.streams) {
        command_line_slots |= 1U << stream_slot(stream.kind, stream.index);
    }
    for (Stream& stream : streams) {
        stream.sequence = options.first_sequence;
        stream.timestamp = options.first_timestamp;
    }
}

void SimulatedStreamer::start(bool on, Clock::time_point now) {
    streaming = on;
    if (!on) return;
    stream_start = now;
    ticks = 0;
    // Only the sample budget and the timing report begin anew; numbering, restart and drop counts
    // continue from the previous run.
    for (Stream& stream : streams) {
        stream.remaining = options.samples_per_start;
        stream.reported = false;
    }
}

// Packet period k starts at stream_start + k * packet_samples samples of the hub's clock;
// computed from k so that the rate does not drift.
SimulatedStreamer::Clock::time_point SimulatedStreamer::tick_time(uint64_t tick) const {
    // With 10 samples per packet at 1000 samples per second, tick 3 is 30 samples, so 30 ms after
    // the start. Truncation to whole nanoseconds does not add up over ticks.
    const long double samples = static_cast<long double>(tick) * options.packet_samples;
    return stream_start + std::chrono::nanoseconds(static_cast<int64_t>(samples * ns_per_sample));
}

SimulatedStreamer::Clock::time_point SimulatedStreamer::held_until(Clock::time_point due) const {
    if (options.burst_every_ms == 0) return due;
    const auto every = std::chrono::milliseconds(options.burst_every_ms);
    const auto hold = std::chrono::milliseconds(options.burst_hold_ms);
    // Bursts hold the last `hold` of each period, so the stream starts on time.
    const auto into = (due - stream_start) % every;
    // With a period of 100 ms and a hold of 30 ms, a packet due at 60 ms goes at once, while one
    // due at 75 ms waits until 100 ms together with the others held.
    if (into < every - hold) return due;
    return due - into + every;
}

std::optional<SimulatedStreamer::Clock::time_point> SimulatedStreamer::next_due() const {
    if (!streaming) return std::nullopt;
    return held_until(tick_time(ticks));
}

// Logs when the stream's packet with its current timestamp was due, in system time: a client's
// test compares the times it gave the samples with these.
void SimulatedStreamer::report_timing(int slot, const Stream& stream, Clock::time_point due) const {
    const auto system_now = std::chrono::system_clock::now();
    const auto since = Clock::now() - due;
    const auto system_due =
        std::chrono::duration_cast<std::chrono::nanoseconds>(system_now.time_since_epoch() - since)
            .count();
    log_line("%d:%d: timestamp %" PRIu32 " due at %lld.%09lld s (system clock), %.6Lf samples/s",
             slot / kStreamIndexes, slot % kStreamIndexes, stream.timestamp,
             static_cast<long long>(system_due / 1000000000),
             static_cast<long long>(system_due % 1000000000), 1e9L / ns_per_sample);
}

void SimulatedStreamer::produce(Clock::time_point now, StreamOutlet& out) {
    if (!streaming) return;
    uint32_t sent = 0;
    // Ticks left over when the limit is reached stay due: next_due() then returns a time already
    // past, and the next call goes on from there.
    for (uint64_t pass = 0;
         pass < kMaxTicksPerPass && held_until(tick_time(ticks)) <= now && out.open(); ++pass) {
        // Read again for each tick, so a changed channel selection takes effect at the next packet
        // period.
        const uint32_t slots = command_line_slots | state.selected_slots();
        for (int slot = 0; slot < kStreamSlots && out.open(); ++slot) {
            if ((slots & (1U << slot)) == 0) continue;
            Stream& stream = streams[static_cast<size_t>(slot)];
            uint32_t count = options.packet_samples;
            if (options.samples_per_start != 0) {
                if (stream.remaining == 0) continue;
                // The last packet may be short: 25 samples per start in packets of 10 go out as
                // 10, 10 and 5.
                count = static_cast<uint32_t>(std::min<uint64_t>(count, stream.remaining));
                stream.remaining -= count;
            }
            // Tested before this packet is counted, so with a value of 5 the sixth packet carries
            // the first sequence and timestamp again. Dropped packets count too.
            if (options.restart_after != 0 && stream.packets == options.restart_after) {
                stream.sequence = options.first_sequence;
                stream.timestamp = options.first_timestamp;
                stream.packets = 0;
                stream.reported = false;
            }
            if (options.report_timing && !stream.reported) {
                // Passes the nominal tick time, not the held one, so a burst delay does not shift
                // the logged time.
                report_timing(slot, stream, tick_time(ticks));
                stream.reported = true;
            }
            ++stream.packets;
            ++stream.made;
            // A dropped packet still uses up its sequence number and samples, so the receiver sees
            // a gap. With a value of 3, the third, sixth and ninth packets are missing.
            if (options.drop_every != 0 && stream.made % options.drop_every == 0) {
                stream.sequence = static_cast<uint16_t>(stream.sequence + 1);
                stream.timestamp += count;
                continue;
            }
            const int kind = slot / kStreamIndexes;
            const int index = slot % kStreamIndexes;
            const uint32_t sample_size = bytes_per_sample(kind);
            const size_t packet_length = kRtpHeaderSize + size_t{count} * sample_size;
            uint8_t* packet = out.reserve_frame(NOTE_SAMPLES, packet_length);
            packet[0] = kRtpVersion2;
            packet[1] = kRtpPayloadType;
            put_be(packet + 2, stream.sequence, 2);
            put_be(packet + 4, stream.timestamp, 4);
            put_be(packet + 8, stream_ssrc(kind, index), 4);
            for (uint32_t i = 0; i < count; ++i) {
                write_sample(packet + kRtpHeaderSize + size_t{i} * sample_size, kind, index,
                             stream.timestamp + i, options.rate);
            }
            out.commit_frame();
            stream.sequence = static_cast<uint16_t>(stream.sequence + 1);
            stream.timestamp += count;
            ++sent;
        }
        // Advances even when no stream is enabled, so one selected later starts at the current
        // period with no backlog. It also precedes the flush check, so leaving the loop there does
        // not repeat this tick.
        ++ticks;
        if (!out.flush_if_large()) break;
    }
    if (sent != 0) state.count_sent_packets(sent);
}

} // namespace pelkqelta::hub
