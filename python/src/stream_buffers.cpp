/*
 * Gathers the bytes of each stream as packets come in and turns them into numpy arrays on request.
 * The inline append path in the header calls begin_arrival and grow for its rare cases; take moves
 * samples and arrival records out under the guard, and to_python builds the Python objects after
 * the guard is released. Sample indexes run from the stream's start inside the buffers and are
 * rebased to zero for each take. Taken memory returns to BufferPool when numpy frees the array.
 */
#include "stream_buffers.h"

#include "exit_gate.h"

#include <algorithm>
#include <chrono>
#include <ctime>
#include <pybind11/stl.h>
#include <utility>

namespace pelkpy {

// Members initialise in declaration order, which this list relies on: buffers_ is sized from the
// filled streams_, and appends_lock_ tests `guard` before guard_ moves it away. Declared the other
// way round, appends_lock_ would see null and append would lock a mutex its caller already holds.
StreamBuffers::StreamBuffers(std::vector<pelkqelta::StreamId> streams,
                             std::shared_ptr<const std::atomic<uint32_t>> connection,
                             std::shared_ptr<std::mutex> guard)
    : streams_(std::move(streams)), buffers_(streams_.size()), connection_(std::move(connection)),
      appends_lock_(!guard), guard_(guard ? std::move(guard) : std::make_shared<std::mutex>()) {
    // Until this runs bytes_per_sample is 0, and the sample counts below divide by it.
    for (std::size_t i = 0; i < streams_.size(); ++i)
        buffers_[i].bytes_per_sample =
            static_cast<std::size_t>(pelkqelta::bytes_per_sample(streams_[i].kind()));
}

// The coarse clock in nanoseconds, with the top bit set so that it never equals a step
// number: it moves once per kernel tick.
uint64_t StreamBuffers::coarse_tick() noexcept {
    timespec now{};
    clock_gettime(CLOCK_REALTIME_COARSE, &now);
    // Nanoseconds since 1970 stay below 2^63 until the year 2262, so the top bit is free: 1 s and
    // 5 ns give 2^63 + 1000000005.
    return (uint64_t{1} << 63) |
           (static_cast<uint64_t>(now.tv_sec) * 1000000000 + static_cast<uint64_t>(now.tv_nsec));
}

// Runs before append_guarded adds the packet, so stream.samples is still the index of the packet's
// first sample: after 300 samples the record starts at 300. Storing the mark and connection lets
// later packets of the same arrival skip this call.
void StreamBuffers::begin_arrival(Stream& stream, uint64_t mark, uint32_t connection) {
    const double now =
        std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
    stream.arrivals.push_back({stream.samples, now, connection});
    stream.mark = mark;
    stream.connection = connection;
}

void StreamBuffers::grow(SampleBytes& bytes, std::size_t more) {
    // Small buffers grow in place (doubling, so that packets rarely get here); large ones move
    // into a buffer of the pool, whose pages are mapped already, rather than into fresh memory
    // that faults in page by page.
    constexpr std::size_t kFirstBytes = 4096;
    // With 4000 bytes held, a capacity of 4096 and 200 more to come, this is max(4200, 8192, 4096)
    // = 8192.
    const std::size_t wanted = std::max({bytes.size() + more, bytes.capacity() * 2, kFirstBytes});
    if (wanted < BufferPool::kMinBytes) {
        bytes.reserve(wanted);
        return;
    }
    SampleBytes larger = BufferPool::acquire_largest(wanted);
    larger.append(bytes.data(), bytes.size());
    // The old memory goes back only once its bytes are copied.
    BufferPool::release(std::move(bytes));
    bytes = std::move(larger);
}

// Reads every stream under one hold of the guard, so the counts belong to the same moment.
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
    // With no streams this start value is returned as it is.
    uint64_t fewest = UINT64_MAX;
    for (const Stream& stream : buffers_)
        fewest = std::min<uint64_t>(fewest, stream.bytes.size() / stream.bytes_per_sample);
    return fewest;
}

std::vector<uint64_t> StreamBuffers::received_samples() {
    // Taking samples does not lower this total.
    return per_stream([](const Stream& s) { return s.samples; });
}

std::vector<uint64_t> StreamBuffers::received_packets() {
    return per_stream([](const Stream& s) { return s.packet_count; });
}

StreamBuffers::Taken StreamBuffers::take_from(Stream& stream, int64_t limit) {
    Taken taken;
    const std::size_t held = stream.bytes.size();
    // The sign is tested before the cast, which would turn a negative limit into a huge count.
    const std::size_t wanted =
        limit < 0 ? held
                  : std::min(held, static_cast<std::size_t>(limit) * stream.bytes_per_sample);
    // Also true when the limit covers more than is held, and for an empty buffer.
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
    // Example: 100 samples taken before, 50 held, limit 30, arrivals at 100 and 120. Then end is
    // 130, both records go out rebased to 0 and 20, and the second stays behind with its first
    // sample moved to 130.
    const uint64_t first = stream.taken;
    const uint64_t end = first + wanted / stream.bytes_per_sample;
    // Records of arrivals that begin before `end` go with the taken samples; the last of them
    // stays too when its arrival goes on past `end`.
    const auto split = std::find_if(stream.arrivals.begin(), stream.arrivals.end(),
                                    [end](const Arrival& r) { return r.first_sample >= end; });
    taken.arrivals.assign(stream.arrivals.begin(), split);
    for (Arrival& record : taken.arrivals)
        record.first_sample -= first;
    // Nothing is cut when the next record begins exactly at `end`, or when no samples remain
    // beyond it.
    const bool cut = split != stream.arrivals.begin() && end < stream.samples &&
                     (split == stream.arrivals.end() || split->first_sample > end);
    auto erase_to = split;
    if (cut) {
        --erase_to;
        erase_to->first_sample = end;
    }
    stream.arrivals.erase(stream.arrivals.begin(), erase_to);
    // Without a record left, a packet of the same tick must begin a new arrival, or its samples
    // would have none. After a cut the mark stays, and such a packet joins the kept record.
    if (stream.arrivals.empty()) stream.mark = kNoMark;
    stream.taken = end;
    return taken;
}

std::vector<StreamBuffers::Taken> StreamBuffers::take(int64_t limit) {
    // Held across all streams, so no append falls between one stream's take and the next.
    std::lock_guard<std::mutex> lock(*guard_);
    std::vector<Taken> taken;
    taken.reserve(buffers_.size());
    for (Stream& stream : buffers_)
        taken.push_back(take_from(stream, limit));
    return taken;
}

py::array to_array(SampleBytes&& bytes, std::size_t bytes_per_sample) {
    auto* owned = new SampleBytes(std::move(bytes));
    // Runs when the last array using this memory goes: the memory returns to the pool, then the
    // emptied holder is deleted.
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
    // Passing `owner` as the base makes pybind11 refer to the data instead of copying it. Twelve
    // bytes at 4 per sample give shape (3, 4) with strides (4, 1).
    return py::array_t<uint8_t>({samples, width}, {width, py::ssize_t{1}}, data, owner);
}

py::list to_python(std::vector<StreamBuffers::Taken>&& taken,
                   const std::vector<pelkqelta::StreamId>& streams) {
    py::list out;
    for (std::size_t i = 0; i < taken.size(); ++i) {
        // Stays valid below, where only the bytes of taken[i] are moved out.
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
        out.append(py::make_tuple(
            to_array(std::move(taken[i].bytes),
                     static_cast<std::size_t>(pelkqelta::bytes_per_sample(streams[i].kind()))),
            firsts, times, connections));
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
        .def(
            "take",
            [](StreamBuffers& self, int64_t limit) {
                // Declared outside the inner scope so that the result outlives `Unlocked`, which
                // must end before to_python creates Python objects.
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
