/*
 * Does the rarer work of the per-stream sample buffers and hands their contents to Python. The
 * inline append path in the header calls in here to begin an arrival, place a packet in the
 * timeline, grow a buffer or drop old samples; take() later splits samples and records at one
 * sample index, and to_python turns the result into tuples of numpy arrays. Records are numbered
 * from the stream's first sample or packet, and taken and packets_taken turn those numbers into
 * positions in the held buffers. Helpers that are given a Stream expect the guard to be held,
 * while the public readers lock it themselves, except fewest_available_guarded. Python objects are
 * built after the guard is released.
 */
#include "stream_buffers.h"

#include "exit_gate.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <ctime>
#include <pybind11/stl.h>
#include <stdexcept>
#include <string>
#include <utility>

namespace pelkqelta::python {

// The initializers depend on the order in which the header declares the members: buffers_ is sized
// from streams_ after the move into it, and appends_lock_ tests guard before guard_ moves it away.
StreamBuffers::StreamBuffers(std::vector<pelkqelta::StreamId> streams,
                             std::shared_ptr<const std::atomic<uint32_t>> connection,
                             std::shared_ptr<std::mutex> guard)
    : streams_(std::move(streams)), buffers_(streams_.size()), connection_(std::move(connection)),
      appends_lock_(!guard), guard_(guard ? std::move(guard) : std::make_shared<std::mutex>()) {
    // The sample size is fixed here because every later count divides the held bytes by it.
    for (std::size_t i = 0; i < streams_.size(); ++i)
        buffers_[i].bytes_per_sample =
            static_cast<std::size_t>(pelkqelta::bytes_per_sample(streams_[i].kind()));
}

// The coarse clock in nanoseconds, with the top bit set so that it never equals a step
// number: it moves once per kernel tick.
uint64_t StreamBuffers::coarse_tick() noexcept {
    // Nanoseconds since the epoch are about 1.7e18, below 2^63 (about 9.2e18), so the top bit is
    // free to mark the value as a tick.
    timespec now{};
    clock_gettime(CLOCK_REALTIME_COARSE, &now);
    return (uint64_t{1} << 63) |
           (static_cast<uint64_t>(now.tv_sec) * 1000000000 + static_cast<uint64_t>(now.tv_nsec));
}

// Runs before the packet's samples are counted, so stream.samples is still the index of its first
// sample. Storing the mark and connection makes the following packets of the same step or tick
// compare equal in append_guarded and skip this call. The steady time is returned for the
// timeline, the system time is kept in the record.
int64_t StreamBuffers::begin_arrival(Stream& stream, uint64_t mark, uint32_t connection) {
    const int64_t steady = steady_ns();
    const double now =
        std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
    stream.arrivals.push_back({stream.samples, now, connection});
    stream.mark = mark;
    stream.connection = connection;
    return steady;
}

// Rebuilds the last continuing packet from what the next one was expected to be. If that packet
// had sequence 41, timestamp 1000 and 16 samples, next_sequence is 42 and next_timestamp 1016,
// which gives back 41 and 1000. The cast makes the sequence wrap, so a next_sequence of 0 yields
// 65535.
void StreamBuffers::catch_up(Stream& stream) noexcept {
    stream.timeline.add_continuing(stream.continuing,
                                   static_cast<uint16_t>(stream.next_sequence - 1),
                                   stream.next_timestamp - stream.last_count, stream.last_count);
    // Without the reset the next call would hand the same packets to the timeline again.
    stream.continuing = 0;
}

// Must run before append_guarded overwrites next_sequence, next_timestamp and last_count, since
// catch_up still reads the previous packet from them.
void StreamBuffers::place_in_timeline(Stream& stream, const pelkqelta::SampleBlock& block,
                                      uint32_t connection, int64_t arrival, bool begins) noexcept {
    // The timeline has to see packets in the order they came, so the counted ones go in ahead of
    // this one.
    catch_up(stream);
    const pelkqelta::PacketPlace place = stream.timeline.add(block.sequence(), block.timestamp(),
                                                             block.count(), connection, arrival);
    if (begins || place.new_segment || place.gap_samples != 0 || place.lost_packets != 0)
        note_place(stream, place, connection, begins);
}

// The packet being placed is not stored yet: stream.samples and stream.packet_count are its own
// indexes, and stream.packets holds only those before it. A break that starts a new segment is
// recorded as a segment change, not as a gap.
void StreamBuffers::note_place(Stream& stream, const pelkqelta::PacketPlace& place,
                               uint32_t connection, bool begins) noexcept {
    try {
        if (place.new_segment) {
            // Segment 0 has none before it, so there is no ended line to keep.
            if (place.segment != 0) stream.ended.push_back(stream.timeline.previous());
            // Has to come before the new run is pushed below, because the move walks back from the
            // last run and expects it to belong to the segment before.
            if (place.moved_from >= 0) move_into_segment(stream, place.segment, place.moved_from);
        } else if (place.gap_samples != 0 || place.lost_packets != 0) {
            stream.gaps.push_back(
                {stream.samples, place.gap_samples, place.lost_packets, connection, false});
        }
        if (begins || place.new_segment) {
            // A segment can change in the middle of an arrival; its run then carries the time of
            // the arrival it is part of.
            const double time = stream.arrivals.empty() ? 0 : stream.arrivals.back().time;
            stream.runs.push_back({stream.samples, stream.packet_count, place.ticks, time,
                                   place.segment, connection});
        }
    } catch (const std::bad_alloc&) {
        // Out of memory for a record: the samples still arrive, their gap goes unreported, and
        // without a run of their own the packets are taken for the run before theirs.
    }
}

// Walks the runs from the newest back. Runs that start at or after moved_from change segment
// whole, with their ticks counted anew: with moved_from 1000, a run at ticks 1200 becomes one at
// 200. The first run that starts earlier is split where its packets reach moved_from, and the walk
// ends there.
void StreamBuffers::move_into_segment(Stream& stream, uint32_t segment, int64_t moved_from) {
    const PacketRecord* packets = stream.packets.begin();
    std::size_t stop = stream.packets.size();
    for (std::size_t r = stream.runs.size(); r-- > 0;) {
        PacketRun& run = stream.runs[r];
        // Runs of still older segments are left as they are.
        if (run.segment + 1 != segment) return;
        const std::size_t start = static_cast<std::size_t>(run.first_packet - stream.packets_taken);
        if (run.ticks >= moved_from) {
            run.segment = segment;
            run.ticks -= moved_from;
            // Keeps the end of the next older run, so that the split below never reads packets of
            // a run that has already moved.
            stop = start;
            continue;
        }
        // The standstill began inside this run: the rest of it becomes a run of its own.
        uint64_t sample = run.first_sample;
        int64_t ticks = run.ticks;
        // With a run at ticks 900, moved_from 1000 and timestamps 50 apart, ticks reach 950 at the
        // second packet and 1000 at the third, so the new run begins with the third packet at
        // ticks 0.
        for (std::size_t k = start; k + 1 < stop; ++k) {
            sample += packets[k].count;
            // The unsigned 32-bit difference stays right when the timestamp wraps: from 0xFFFFFFF0
            // to 0x10 is 32.
            ticks += static_cast<uint32_t>(packets[k + 1].timestamp - packets[k].timestamp);
            if (ticks >= moved_from) {
                PacketRun moved = run;
                moved.first_sample = sample;
                moved.first_packet = stream.packets_taken + k + 1;
                moved.ticks = ticks - moved_from;
                moved.segment = segment;
                // Inserting may move the vector's elements, so the reference run must not be used
                // after this line.
                stream.runs.insert(stream.runs.begin() + static_cast<std::ptrdiff_t>(r) + 1, moved);
                return;
            }
        }
        return;
    }
}

// Finds the run by binary search, then walks only that run's packets. With a run starting at
// sample 100 and packets of 50, end 130 gives its first packet with into 30, and end 150 gives its
// second with into 0. The search needs the runs sorted by first_sample.
StreamBuffers::Place StreamBuffers::locate(const Stream& stream, uint64_t end) noexcept {
    const auto& runs = stream.runs;
    const std::size_t held = stream.packets.size();
    const auto next = static_cast<std::size_t>(
        std::lower_bound(runs.begin(), runs.end(), end,
                         [](const PacketRun& run, uint64_t at) { return run.first_sample < at; }) -
        runs.begin());
    // A run ends where the next one starts, and the last run ends with the held packets.
    const auto start_of = [&](std::size_t r) {
        return r < runs.size()
                   ? static_cast<std::size_t>(runs[r].first_packet - stream.packets_taken)
                   : held;
    };
    if (next == 0)
        return runs.empty() ? Place{held, 0, 0, 0, stream.samples}
                            : Place{start_of(0), 0, 0, runs[0].ticks, runs[0].first_sample};
    // Walk the run that holds the samples before `end`, adding up counts and timestamp steps.
    const std::size_t r = next - 1;
    const PacketRecord* packets = stream.packets.begin();
    uint64_t sample = runs[r].first_sample;
    int64_t ticks = runs[r].ticks;
    const std::size_t stop = start_of(next);
    for (std::size_t k = start_of(r); k < stop; ++k) {
        if (sample >= end) return {k, r, 0, ticks, sample};
        if (sample + packets[k].count > end) return {k, r, end - sample, ticks, sample};
        sample += packets[k].count;
        // The step into the next run is not added, because each run stores its own starting ticks.
        if (k + 1 < stop)
            ticks += static_cast<uint32_t>(packets[k + 1].timestamp - packets[k].timestamp);
    }
    // No packet of the run reached past `end`, so the answer is the start of the run that follows.
    if (next < runs.size()) return {stop, next, 0, runs[next].ticks, runs[next].first_sample};
    return {held, runs.size(), 0, 0, stream.samples};
}

// Keeps the rule that the first held run begins with the first held packet, which locate and
// take_from rely on to turn packet numbers into positions.
void StreamBuffers::erase_held_before(Stream& stream, uint64_t end) noexcept {
    const Place at = locate(stream, end);
    if (at.packet >= stream.packets.size() || at.run >= stream.runs.size()) {
        // The count is read before clear(), which would make it 0.
        stream.packets_taken += stream.packets.size();
        stream.packets.bytes.clear();
        stream.runs.clear();
        return;
    }
    // The run of the packet at `end` now begins with it (with what is left of it, if cut).
    PacketRun& run = stream.runs[at.run];
    // The run is changed while at.run and at.packet still index the old contents; both erases come
    // after.
    run.first_sample = end;
    run.first_packet = stream.packets_taken + at.packet;
    run.ticks = at.ticks + static_cast<int64_t>(at.into);
    // One tick is one sample, so a packet with timestamp 1000 and 50 samples cut at into 30 stays
    // with timestamp 1030 and 20 samples.
    if (at.into != 0) {
        PacketRecord& cut = stream.packets.begin()[at.packet];
        cut.timestamp += static_cast<uint32_t>(at.into);
        cut.count = static_cast<uint16_t>(cut.count - at.into);
    }
    stream.runs.erase(stream.runs.begin(),
                      stream.runs.begin() + static_cast<std::ptrdiff_t>(at.run));
    stream.packets.erase_front(at.packet);
    // A cut packet is still held and so is not counted as taken.
    stream.packets_taken += at.packet;
}

// Removes the arrivals of samples before `end`, keeping one that goes on past it, cut to
// begin at `end`.
static void erase_arrivals_before(std::vector<Arrival>& arrivals, uint64_t end, uint64_t samples) {
    // With arrivals at 0, 100 and 200 and 300 samples received, end 150 removes the first, moves
    // the second to 150 and keeps the third. With end 200 the third begins exactly there, so the
    // first two go whole. When end equals samples nothing is left to describe and all go.
    const auto split = std::find_if(arrivals.begin(), arrivals.end(),
                                    [end](const Arrival& a) { return a.first_sample >= end; });
    auto erase_to = split;
    if (split != arrivals.begin() && end < samples &&
        (split == arrivals.end() || split->first_sample > end)) {
        --erase_to;
        erase_to->first_sample = end;
    }
    arrivals.erase(arrivals.begin(), erase_to);
}

// Works out one cut index on a packet boundary and applies it to the samples and to each kind of
// record. Called before append_guarded compares marks, so its reset of the mark affects the packet
// that caused the drop.
void StreamBuffers::drop_oldest(Stream& stream) noexcept {
    const uint64_t held = stream.bytes.size() / stream.bytes_per_sample;
    const uint64_t half = stream.taken + held / 2;
    // The first packet that begins in the newer half; all packets go when none does.
    const Place at = locate(stream, half);
    // A packet that straddles the middle goes too: a single held packet of 80 samples is cut at
    // 40, so end moves to its last sample plus one and all 80 are dropped.
    const uint64_t end =
        at.packet >= stream.packets.size()
            ? stream.samples
            : (at.into != 0 ? at.first_sample + stream.packets.begin()[at.packet].count
                            : at.first_sample);
    const uint64_t dropped = end - stream.taken;
    // Nothing goes when the stream is empty or holds a single one-sample packet.
    if (dropped == 0) return;
    stream.bytes.erase_front(dropped * stream.bytes_per_sample);
    erase_held_before(stream, end);
    erase_arrivals_before(stream.arrivals, end, stream.samples);
    // Gaps in what goes are folded into the one the drop leaves: a drop's count takes in the
    // earlier drops it reaches past (a hub's gap in there stays only in the timeline's counts).
    uint64_t folded = dropped;
    // If 300 samples were dropped earlier and 500 go now, the one gap left reports 800, while
    // stream.dropped grows by 500 because the 300 are in it already.
    for (const GapRecord& gap : stream.gaps)
        if (gap.first_sample < end && gap.dropped) folded += gap.samples;
    stream.gaps.erase(std::remove_if(stream.gaps.begin(), stream.gaps.end(),
                                     [end](const GapRecord& g) { return g.first_sample < end; }),
                      stream.gaps.end());
    if (stream.arrivals.empty()) stream.mark = kNoMark;
    stream.taken = end;
    stream.dropped += dropped;
    try {
        // The front is the right place, as every gap still held begins at or after end.
        stream.gaps.insert(stream.gaps.begin(), {end, folded, 0, stream.connection, true});
    } catch (const std::bad_alloc&) {
        // The count stays in dropped_samples().
    }
}

// Callers follow with append_within_capacity, which does not check for room, so the buffer must
// have space for `more` bytes on return. For 4090 bytes held in 4096 and 16 more, wanted is the
// doubled 8192.
void StreamBuffers::grow(SampleBytes& bytes, std::size_t more) {
    // Small buffers grow in place (doubling, so that packets rarely get here); large ones move
    // into a buffer of the pool, whose pages are mapped already, rather than into fresh memory
    // that faults in page by page.
    constexpr std::size_t kFirstBytes = 4096;
    const std::size_t wanted = std::max({bytes.size() + more, bytes.capacity() * 2, kFirstBytes});
    if (wanted < BufferPool::kMinBytes) {
        bytes.reserve(wanted);
        return;
    }
    SampleBytes larger = BufferPool::acquire_largest(wanted);
    larger.append(bytes.data(), bytes.size());
    // The old buffer can go only after its bytes have been copied out above.
    BufferPool::release(std::move(bytes));
    bytes = std::move(larger);
}

template <class Count>
std::vector<uint64_t> StreamBuffers::per_stream(Count count) {
    // One lock covers all streams, so the counts belong to the same moment. The mutex is not
    // recursive: a caller must not hold it already.
    std::lock_guard<std::mutex> lock(*guard_);
    std::vector<uint64_t> counts;
    for (const Stream& stream : buffers_)
        counts.push_back(count(stream));
    return counts;
}

std::vector<uint64_t> StreamBuffers::available() {
    return per_stream([](const Stream& s) { return s.bytes.size() / s.bytes_per_sample; });
}

uint64_t StreamBuffers::fewest_available() {
    std::lock_guard<std::mutex> lock(*guard_);
    return fewest_available_guarded();
}

// With no streams the result is UINT64_MAX.
uint64_t StreamBuffers::fewest_available_guarded() const {
    uint64_t fewest = UINT64_MAX;
    for (const Stream& stream : buffers_)
        fewest = std::min<uint64_t>(fewest, stream.bytes.size() / stream.bytes_per_sample);
    return fewest;
}

// Only stores the number: a stream that already holds more is not trimmed here, since the
// comparison is made in append_guarded as packets come.
void StreamBuffers::set_limit(std::size_t bytes) {
    if (bytes < kLeastLimit)
        throw std::invalid_argument("a stream buffer limit of " + std::to_string(bytes) +
                                    " bytes is below the least, " + std::to_string(kLeastLimit));
    std::lock_guard<std::mutex> lock(*guard_);
    limit_ = bytes;
}

std::size_t StreamBuffers::limit() {
    std::lock_guard<std::mutex> lock(*guard_);
    return limit_;
}

std::vector<uint64_t> StreamBuffers::dropped_samples() {
    return per_stream([](const Stream& s) { return s.dropped; });
}

std::vector<pelkqelta::StreamTiming> StreamBuffers::timings() {
    std::lock_guard<std::mutex> lock(*guard_);
    std::vector<pelkqelta::StreamTiming> timings;
    for (Stream& stream : buffers_) {
        // The counts would otherwise lack the packets noted only in stream.continuing.
        catch_up(stream);
        timings.push_back(stream.timeline.timing());
    }
    return timings;
}

std::vector<uint64_t> StreamBuffers::received_samples() {
    return per_stream([](const Stream& s) { return s.samples; });
}

std::vector<uint64_t> StreamBuffers::received_packets() {
    return per_stream([](const Stream& s) { return s.packet_count; });
}

// Splits the stream at `end`, the index of the first sample left behind. Each kind of record is
// copied out before the matching erase changes or removes it, and the copies are then renumbered
// from the start of what was taken.
StreamBuffers::Taken StreamBuffers::take_from(Stream& stream, int64_t limit) {
    Taken taken;
    const std::size_t held = stream.bytes.size();
    // A limit beyond what is held takes everything and so follows the path that hands the buffer
    // over without a copy.
    const std::size_t wanted =
        limit < 0 ? held
                  : std::min(held, static_cast<std::size_t>(limit) * stream.bytes_per_sample);
    if (wanted == held) {
        // Hand the whole buffer over and start a new one as large as what arrived since the
        // last read, so steady reads do not regrow it step by step and one large read leaves
        // no large reservation behind.
        taken.bytes = std::move(stream.bytes);
        stream.bytes = BufferPool::acquire(held);
    } else {
        taken.bytes = BufferPool::acquire(wanted);
        taken.bytes.append(stream.bytes.data(), wanted);
        stream.bytes.erase_front(wanted);
    }
    const uint64_t first = stream.taken;
    const uint64_t end = first + wanted / stream.bytes_per_sample;
    // Records that begin before `end` go with the taken samples; an arrival or packet that goes
    // on past `end` stays too, cut to begin there.
    const auto before_end = [end](const auto& r) { return r.first_sample < end; };
    // Stops at the first record at or past `end`, so it needs them in order. With first 1000, a
    // record at 1040 comes out at 40.
    const auto take_records = [&](auto& from, auto& to) {
        const auto split = std::find_if_not(from.begin(), from.end(), before_end);
        to.assign(from.begin(), split);
        for (auto& record : to)
            record.first_sample -= first;
    };
    take_records(stream.arrivals, taken.arrivals);
    const uint64_t first_packet = stream.packets_taken;
    if (end == stream.samples) {
        // Every packet goes: the records are handed over whole, as the bytes are.
        const std::size_t held_records = stream.packets.bytes.size();
        taken.packets.bytes = std::move(stream.packets.bytes);
        stream.packets.bytes = BufferPool::acquire_fitting(held_records);
        taken.runs.assign(stream.runs.begin(), stream.runs.end());
        stream.runs.clear();
        // Must match the emptied buffer: the next packet to arrive has the number packet_count.
        stream.packets_taken = stream.packet_count;
    } else {
        const Place at = locate(stream, end);
        // A packet cut by `end` is counted in, and its record goes out with its full count;
        // erase_held_before then shortens the one that stays behind.
        const std::size_t count = at.packet + (at.into != 0 ? 1 : 0);
        taken.packets.bytes = BufferPool::acquire_fitting(count * sizeof(PacketRecord));
        taken.packets.bytes.append(stream.packets.bytes.data(), count * sizeof(PacketRecord));
        for (const PacketRun& run : stream.runs) {
            if (run.first_packet - first_packet >= count) break;
            taken.runs.push_back(run);
        }
        erase_held_before(stream, end);
    }
    for (PacketRun& run : taken.runs) {
        run.first_sample -= first;
        run.first_packet -= first_packet;
    }
    take_records(stream.gaps, taken.gaps);
    erase_arrivals_before(stream.arrivals, end, stream.samples);
    // A gap lying exactly at `end` stays, because it comes before a sample that has not been taken
    // yet.
    stream.gaps.erase(std::remove_if(stream.gaps.begin(), stream.gaps.end(),
                                     [end](const GapRecord& g) { return g.first_sample < end; }),
                      stream.gaps.end());
    // With no arrival record left, the next packet has to begin one even if it comes within the
    // same tick.
    if (stream.arrivals.empty()) stream.mark = kNoMark;
    stream.taken = end;

    // The lines of the taken packets' segments: ended ones as they stood, the current one as
    // it stands now. Ended lines no buffered packet needs any more are let go.
    if (!taken.runs.empty()) {
        const uint32_t oldest = taken.runs.front().segment;
        for (const pelkqelta::SegmentLine& line : stream.ended)
            if (line.segment >= oldest) taken.lines.push_back(line);
        if (taken.runs.back().segment == stream.timeline.segment())
            taken.lines.push_back(stream.timeline.line());
    }
    // Held packets still need the line of their own segment; with none held, lines before the
    // current segment are no longer wanted.
    const uint32_t needed =
        stream.runs.empty() ? stream.timeline.segment() : stream.runs.front().segment;
    stream.ended.erase(std::remove_if(stream.ended.begin(), stream.ended.end(),
                                      [needed](const pelkqelta::SegmentLine& line) {
                                          return line.segment < needed;
                                      }),
                       stream.ended.end());
    return taken;
}

// The results are in the order of streams_, which to_python relies on to pair them by index.
std::vector<StreamBuffers::Taken> StreamBuffers::take(int64_t limit) {
    std::lock_guard<std::mutex> lock(*guard_);
    std::vector<Taken> taken;
    taken.reserve(buffers_.size());
    for (Stream& stream : buffers_)
        taken.push_back(take_from(stream, limit));
    return taken;
}

// Here first_sample stays counted from the stream's first sample, whereas take() counts it from
// the taken ones.
std::vector<std::vector<GapRecord>> StreamBuffers::take_gaps() {
    std::lock_guard<std::mutex> lock(*guard_);
    std::vector<std::vector<GapRecord>> gaps;
    gaps.reserve(buffers_.size());
    for (Stream& stream : buffers_)
        gaps.push_back(std::exchange(stream.gaps, {}));
    return gaps;
}

// The buffer moves to the heap under a capsule that numpy holds as the array's base, so the memory
// lives until the last array or view using it is gone. The strides lay samples end to end: at 6
// bytes each, sample 2 begins at byte 12.
py::array to_array(SampleBytes&& bytes, std::size_t bytes_per_sample) {
    auto* owned = new SampleBytes(std::move(bytes));
    py::capsule owner(owned, [](void* data) {
        auto* freed = static_cast<SampleBytes*>(data);
        BufferPool::release(std::move(*freed));
        delete freed;
    });
    const auto samples = static_cast<py::ssize_t>(owned->size() / bytes_per_sample);
    const auto width = static_cast<py::ssize_t>(bytes_per_sample);
    // An empty buffer has no memory yet; numpy still wants a pointer.
    static const uint8_t nothing = 0;
    // The placeholder byte is never read, as the array then has 0 rows.
    const uint8_t* data = owned->data() != nullptr ? owned->data() : &nothing;
    return py::array_t<uint8_t>({samples, width}, {width, py::ssize_t{1}}, data, owner);
}

// System time minus steady time, ns, now.
static int64_t system_offset_ns() {
    timespec steady{};
    timespec system{};
    clock_gettime(CLOCK_MONOTONIC, &steady);
    clock_gettime(CLOCK_REALTIME, &system);
    // Seconds are subtracted as integers before scaling, and the nanosecond part may be negative:
    // 1000 s + 200 ns against 400 s + 500 ns gives 600 s less 300 ns.
    return (static_cast<int64_t>(system.tv_sec) - static_cast<int64_t>(steady.tv_sec)) *
               1000000000 +
           (system.tv_nsec - steady.tv_nsec);
}

// One field of every record, as a numpy column of type T.
template <typename T, typename Record, typename Field>
static py::array_t<T> column(const std::vector<Record>& records, Field Record::*field) {
    // The values are copied, so the column does not depend on the records' lifetime.
    py::array_t<T> out(static_cast<py::ssize_t>(records.size()));
    auto o = out.template mutable_unchecked<1>();
    for (std::size_t i = 0; i < records.size(); ++i)
        o(static_cast<py::ssize_t>(i)) = static_cast<T>(records[i].*field);
    return out;
}

// Leaves out first_sample, which follows from adding up the counts of the packets before the run.
static py::tuple runs_to_python(const StreamBuffers::Taken& taken) {
    const auto& runs = taken.runs;
    return py::make_tuple(
        column<int64_t>(runs, &PacketRun::first_packet), column<int64_t>(runs, &PacketRun::ticks),
        column<uint32_t>(runs, &PacketRun::segment), column<uint32_t>(runs, &PacketRun::connection),
        column<double>(runs, &PacketRun::time));
}

// Serves both take and take_gaps, so what the first column is counted from depends on the caller.
static py::tuple gaps_to_python(const std::vector<GapRecord>& gaps) {
    return py::make_tuple(column<int64_t>(gaps, &GapRecord::first_sample),
                          column<uint64_t>(gaps, &GapRecord::samples),
                          column<uint32_t>(gaps, &GapRecord::lost_packets),
                          column<uint32_t>(gaps, &GapRecord::connection),
                          column<bool>(gaps, &GapRecord::dropped));
}

py::list to_python(std::vector<StreamBuffers::Taken>&& taken,
                   const std::vector<pelkqelta::StreamId>& streams) {
    // Read once, so every line of every stream is shifted from steady to system time by the same
    // amount.
    const int64_t offset = system_offset_ns();
    py::list out;
    for (std::size_t i = 0; i < taken.size(); ++i) {
        const auto& arrivals = taken[i].arrivals;
        py::array_t<int64_t> firsts = column<int64_t>(arrivals, &Arrival::first_sample);
        py::array_t<double> times = column<double>(arrivals, &Arrival::time);
        py::array_t<uint32_t> connections = column<uint32_t>(arrivals, &Arrival::connection);
        py::list lines;
        // The origin is rounded to an integer before the offset is added: near 1.7e18 neighbouring
        // doubles are 256 ns apart, so a sum in double would lose that precision.
        for (const pelkqelta::SegmentLine& line : taken[i].lines)
            lines.append(py::make_tuple(line.segment, line.connection, line.rate,
                                        line.residual_ns * 1e-9, line.packets,
                                        std::llround(line.origin_ns) + offset, line.period_ns));
        py::array packets = to_array(std::move(taken[i].packets.bytes), sizeof(PacketRecord));
        py::tuple runs = runs_to_python(taken[i]);
        py::tuple gaps = gaps_to_python(taken[i].gaps);
        out.append(py::make_tuple(
            to_array(std::move(taken[i].bytes),
                     static_cast<std::size_t>(pelkqelta::bytes_per_sample(streams[i].kind()))),
            firsts, times, connections, packets, runs, gaps, lines));
    }
    return out;
}

// No constructor is bound, so Python code gets these objects from C++ and shares ownership with it
// through the shared_ptr.
void bind_stream_buffers(py::module_& module) {
    py::class_<StreamBuffers, std::shared_ptr<StreamBuffers>>(
        module, "StreamBuffers", "The buffers of one open stream; see pelkqelta.Stream.")
        .def_property_readonly("closed", &StreamBuffers::closed)
        .def("available",
             [](StreamBuffers& self) {
                 // Only C++ values are made while this object lives; pybind11 turns the returned
                 // vector into a list after the lambda has returned.
                 Unlocked unlocked("read streams");
                 return self.available();
             })
        .def("received_samples",
             [](StreamBuffers& self) {
                 Unlocked unlocked("read streams");
                 return self.received_samples();
             })
        .def("received_packets",
             [](StreamBuffers& self) {
                 Unlocked unlocked("read streams");
                 return self.received_packets();
             })
        .def_property_readonly("limit", [](StreamBuffers& self) { return self.limit(); })
        .def(
            "set_limit", [](StreamBuffers& self, std::size_t bytes) { self.set_limit(bytes); },
            py::arg("bytes"))
        .def("dropped_samples",
             [](StreamBuffers& self) {
                 Unlocked unlocked("read streams");
                 return self.dropped_samples();
             })
        .def("timings",
             [](StreamBuffers& self) {
                 std::vector<pelkqelta::StreamTiming> timings;
                 {
                     Unlocked unlocked("read streams");
                     timings = self.timings();
                 }
                 py::list out;
                 for (const pelkqelta::StreamTiming& t : timings)
                     out.append(py::make_tuple(t.connection, t.packets, t.gaps, t.gap_samples,
                                               t.lost_packets, t.segments, t.rate,
                                               t.residual_ns * 1e-9));
                 return out;
             })
        .def(
            "take",
            [](StreamBuffers& self, int64_t limit) {
                // Declared outside the inner block so that the result outlives Unlocked, and the
                // numpy arrays, which need the GIL, are made after that block ends.
                std::vector<StreamBuffers::Taken> taken;
                {
                    Unlocked unlocked("read streams");
                    taken = self.take(limit);
                }
                return to_python(std::move(taken), self.streams());
            },
            py::arg("limit"))
        .def("take_gaps", [](StreamBuffers& self) {
            std::vector<std::vector<GapRecord>> gaps;
            {
                Unlocked unlocked("read streams");
                gaps = self.take_gaps();
            }
            py::list out;
            for (const auto& held : gaps)
                out.append(gaps_to_python(held));
            return out;
        });
}

} // namespace pelkqelta::python
