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

namespace pelkpy {

StreamBuffers::StreamBuffers(std::vector<pelkqelta::StreamId> streams,
                             std::shared_ptr<const std::atomic<uint32_t>> connection,
                             std::shared_ptr<std::mutex> guard)
    : streams_(std::move(streams)), buffers_(streams_.size()), connection_(std::move(connection)),
      appends_lock_(!guard), guard_(guard ? std::move(guard) : std::make_shared<std::mutex>()) {
    for (std::size_t i = 0; i < streams_.size(); ++i)
        buffers_[i].bytes_per_sample =
            static_cast<std::size_t>(pelkqelta::bytes_per_sample(streams_[i].kind()));
}

// The coarse clock in nanoseconds, with the top bit set so that it never equals a step
// number: it moves once per kernel tick.
uint64_t StreamBuffers::coarse_tick() noexcept {
    timespec now{};
    clock_gettime(CLOCK_REALTIME_COARSE, &now);
    return (uint64_t{1} << 63) |
           (static_cast<uint64_t>(now.tv_sec) * 1000000000 + static_cast<uint64_t>(now.tv_nsec));
}

int64_t StreamBuffers::begin_arrival(Stream& stream, uint64_t mark, uint32_t connection) {
    const int64_t steady = steady_ns();
    const double now =
        std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
    stream.arrivals.push_back({stream.samples, now, connection});
    stream.mark = mark;
    stream.connection = connection;
    return steady;
}

void StreamBuffers::note_place(Stream& stream, const pelkqelta::PacketPlace& place,
                               uint32_t connection) noexcept {
    try {
        if (place.new_segment) {
            if (place.segment != 0) stream.ended.push_back(stream.timeline.previous());
            // Packets still held that came after the hub's clock stood still move over.
            for (PacketRecord* p = stream.packets.end();
                 place.moved_from >= 0 && p != stream.packets.begin() &&
                 p[-1].segment + 1 == place.segment && p[-1].ticks >= place.moved_from;
                 --p) {
                p[-1].segment = place.segment;
                p[-1].ticks -= place.moved_from;
            }
        } else {
            stream.gaps.push_back(
                {stream.samples, place.gap_samples, place.lost_packets, connection, false});
        }
    } catch (const std::bad_alloc&) {
        // Out of memory for a record: the samples still arrive, their gap goes unreported.
    }
}

// Removes the records of samples before `end` from `stream`, keeping an arrival and a packet
// that go on past it, cut to begin at `end`.
template <class Record, class Cut>
static void erase_before(std::vector<Record>& records, uint64_t end, uint64_t samples, Cut cut) {
    const auto split = std::find_if(records.begin(), records.end(),
                                    [end](const Record& r) { return r.first_sample >= end; });
    auto erase_to = split;
    if (split != records.begin() && end < samples &&
        (split == records.end() || split->first_sample > end)) {
        --erase_to;
        cut(*erase_to, end);
    }
    records.erase(records.begin(), erase_to);
}

static void cut_arrival(Arrival& arrival, uint64_t end) {
    arrival.first_sample = end;
}

static void cut_packet(PacketRecord& packet, uint64_t end) {
    const uint64_t into = end - packet.first_sample;
    packet.first_sample = end;
    packet.ticks += static_cast<int64_t>(into);
    packet.timestamp += static_cast<uint32_t>(into);
}

// As erase_before, for the packet records.
static void erase_packets_before(PacketRecords& records, uint64_t end, uint64_t samples) {
    const PacketRecord* split =
        std::find_if(records.begin(), records.end(),
                     [end](const PacketRecord& r) { return r.first_sample >= end; });
    auto erase = static_cast<std::size_t>(split - records.begin());
    if (erase != 0 && end < samples && (split == records.end() || split->first_sample > end)) {
        --erase;
        cut_packet(records.begin()[erase], end);
    }
    records.erase_front(erase);
}

void StreamBuffers::drop_oldest(Stream& stream) noexcept {
    const uint64_t held = stream.bytes.size() / stream.bytes_per_sample;
    const uint64_t half = stream.taken + held / 2;
    // The first packet that begins in the newer half; all packets go when none does.
    auto keep = std::find_if(stream.packets.begin(), stream.packets.end(),
                             [half](const PacketRecord& p) { return p.first_sample >= half; });
    const uint64_t end = keep == stream.packets.end() ? stream.samples : keep->first_sample;
    const uint64_t dropped = end - stream.taken;
    if (dropped == 0) return;
    stream.bytes.erase_front(dropped * stream.bytes_per_sample);
    erase_packets_before(stream.packets, end, stream.samples);
    erase_before(stream.arrivals, end, stream.samples, cut_arrival);
    // Gaps in what goes are folded into the one the drop leaves: a drop's count takes in the
    // earlier drops it reaches past (a hub's gap in there stays only in the timeline's counts).
    uint64_t folded = dropped;
    for (const GapRecord& gap : stream.gaps)
        if (gap.first_sample < end && gap.dropped) folded += gap.samples;
    stream.gaps.erase(std::remove_if(stream.gaps.begin(), stream.gaps.end(),
                                     [end](const GapRecord& g) { return g.first_sample < end; }),
                      stream.gaps.end());
    if (stream.arrivals.empty()) stream.mark = kNoMark;
    stream.taken = end;
    stream.dropped += dropped;
    try {
        stream.gaps.insert(stream.gaps.begin(), {end, folded, 0, stream.connection, true});
    } catch (const std::bad_alloc&) {
        // The count stays in dropped_samples().
    }
}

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
    BufferPool::release(std::move(bytes));
    bytes = std::move(larger);
}

template <class Count>
std::vector<uint64_t> StreamBuffers::per_stream(Count count) {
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

uint64_t StreamBuffers::fewest_available_guarded() const {
    uint64_t fewest = UINT64_MAX;
    for (const Stream& stream : buffers_)
        fewest = std::min<uint64_t>(fewest, stream.bytes.size() / stream.bytes_per_sample);
    return fewest;
}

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
    for (const Stream& stream : buffers_)
        timings.push_back(stream.timeline.timing());
    return timings;
}

std::vector<uint64_t> StreamBuffers::received_samples() {
    return per_stream([](const Stream& s) { return s.samples; });
}

std::vector<uint64_t> StreamBuffers::received_packets() {
    return per_stream([](const Stream& s) { return s.packet_count; });
}

StreamBuffers::Taken StreamBuffers::take_from(Stream& stream, int64_t limit) {
    Taken taken;
    const std::size_t held = stream.bytes.size();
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
    const auto take_records = [&](auto& from, auto& to) {
        const auto split = std::find_if_not(from.begin(), from.end(), before_end);
        to.assign(from.begin(), split);
        for (auto& record : to)
            record.first_sample -= first;
    };
    take_records(stream.arrivals, taken.arrivals);
    if (end == stream.samples) {
        // Every packet goes: the records are handed over whole, as the bytes are.
        const std::size_t held_records = stream.packets.bytes.size();
        taken.packets.bytes = std::move(stream.packets.bytes);
        stream.packets.bytes = BufferPool::acquire_fitting(held_records);
    } else {
        const PacketRecord* split =
            std::find_if(stream.packets.begin(), stream.packets.end(),
                         [end](const PacketRecord& r) { return r.first_sample >= end; });
        const auto count = static_cast<std::size_t>(split - stream.packets.begin());
        taken.packets.bytes = BufferPool::acquire_fitting(count * sizeof(PacketRecord));
        taken.packets.bytes.append(stream.packets.bytes.data(), count * sizeof(PacketRecord));
        erase_packets_before(stream.packets, end, stream.samples);
    }
    for (PacketRecord& record : taken.packets)
        record.first_sample -= first;
    take_records(stream.gaps, taken.gaps);
    erase_before(stream.arrivals, end, stream.samples, cut_arrival);
    stream.gaps.erase(std::remove_if(stream.gaps.begin(), stream.gaps.end(),
                                     [end](const GapRecord& g) { return g.first_sample < end; }),
                      stream.gaps.end());
    if (stream.arrivals.empty()) stream.mark = kNoMark;
    stream.taken = end;

    // The lines of the taken packets' segments: ended ones as they stood, the current one as
    // it stands now. Ended lines no buffered packet needs any more are let go.
    if (!taken.packets.empty()) {
        const uint32_t oldest = taken.packets.front().segment;
        for (const pelkqelta::SegmentLine& line : stream.ended)
            if (line.segment >= oldest) taken.lines.push_back(line);
        if (taken.packets.back().segment == stream.timeline.segment())
            taken.lines.push_back(stream.timeline.line());
    }
    const uint32_t needed =
        stream.packets.empty() ? stream.timeline.segment() : stream.packets.front().segment;
    stream.ended.erase(std::remove_if(stream.ended.begin(), stream.ended.end(),
                                      [needed](const pelkqelta::SegmentLine& line) {
                                          return line.segment < needed;
                                      }),
                       stream.ended.end());
    return taken;
}

std::vector<StreamBuffers::Taken> StreamBuffers::take(int64_t limit) {
    std::lock_guard<std::mutex> lock(*guard_);
    std::vector<Taken> taken;
    taken.reserve(buffers_.size());
    for (Stream& stream : buffers_)
        taken.push_back(take_from(stream, limit));
    return taken;
}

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
    const uint8_t* data = owned->data() != nullptr ? owned->data() : &nothing;
    return py::array_t<uint8_t>({samples, width}, {width, py::ssize_t{1}}, data, owner);
}

// System time minus steady time, ns, now.
static int64_t system_offset_ns() {
    timespec steady{};
    timespec system{};
    clock_gettime(CLOCK_MONOTONIC, &steady);
    clock_gettime(CLOCK_REALTIME, &system);
    return (static_cast<int64_t>(system.tv_sec) - static_cast<int64_t>(steady.tv_sec)) *
               1000000000 +
           (system.tv_nsec - steady.tv_nsec);
}

static py::tuple gaps_to_python(const StreamBuffers::Taken& taken) {
    const auto count = static_cast<py::ssize_t>(taken.gaps.size());
    py::array_t<int64_t> firsts(count);
    py::array_t<uint64_t> samples(count);
    py::array_t<uint32_t> lost(count);
    py::array_t<uint32_t> connections(count);
    py::array_t<bool> dropped(count);
    auto f = firsts.mutable_unchecked<1>();
    auto n = samples.mutable_unchecked<1>();
    auto l = lost.mutable_unchecked<1>();
    auto c = connections.mutable_unchecked<1>();
    auto d = dropped.mutable_unchecked<1>();
    for (py::ssize_t i = 0; i < count; ++i) {
        const GapRecord& gap = taken.gaps[static_cast<std::size_t>(i)];
        f(i) = static_cast<int64_t>(gap.first_sample);
        n(i) = gap.samples;
        l(i) = gap.lost_packets;
        c(i) = gap.connection;
        d(i) = gap.dropped;
    }
    return py::make_tuple(firsts, samples, lost, connections, dropped);
}

py::list to_python(std::vector<StreamBuffers::Taken>&& taken,
                   const std::vector<pelkqelta::StreamId>& streams) {
    const int64_t offset = system_offset_ns();
    py::list out;
    for (std::size_t i = 0; i < taken.size(); ++i) {
        const auto& arrivals = taken[i].arrivals;
        const auto count = static_cast<py::ssize_t>(arrivals.size());
        py::array_t<int64_t> firsts(count);
        py::array_t<double> times(count);
        py::array_t<uint32_t> connections(count);
        auto f = firsts.mutable_unchecked<1>();
        auto t = times.mutable_unchecked<1>();
        auto c = connections.mutable_unchecked<1>();
        for (py::ssize_t p = 0; p < count; ++p) {
            const Arrival& record = arrivals[static_cast<std::size_t>(p)];
            f(p) = static_cast<int64_t>(record.first_sample);
            t(p) = record.time;
            c(p) = record.connection;
        }
        py::list lines;
        for (const pelkqelta::SegmentLine& line : taken[i].lines)
            lines.append(py::make_tuple(line.segment, line.connection, line.rate,
                                        line.residual_ns * 1e-9, line.packets,
                                        std::llround(line.origin_ns) + offset, line.period_ns));
        py::array packets = to_array(std::move(taken[i].packets.bytes), sizeof(PacketRecord));
        py::tuple gaps = gaps_to_python(taken[i]);
        out.append(py::make_tuple(
            to_array(std::move(taken[i].bytes),
                     static_cast<std::size_t>(pelkqelta::bytes_per_sample(streams[i].kind()))),
            firsts, times, connections, packets, gaps, lines));
    }
    return out;
}

void bind_stream_buffers(py::module_& module) {
    py::class_<StreamBuffers, std::shared_ptr<StreamBuffers>>(
        module, "StreamBuffers", "The buffers of one open stream; see pelkqelta.Stream.")
        .def_property_readonly("closed", &StreamBuffers::closed)
        .def("available",
             [](StreamBuffers& self) {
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
                std::vector<StreamBuffers::Taken> taken;
                {
                    Unlocked unlocked("read streams");
                    taken = self.take(limit);
                }
                return to_python(std::move(taken), self.streams());
            },
            py::arg("limit"));
}

} // namespace pelkpy
