// Per-stream byte buffers that sample callables append to, and the hand-over of what they hold
// to numpy arrays: the samples of every packet are copied once into the stream's buffer, and a
// read hands the whole buffer over to numpy without copying it again. Beside the samples, the
// buffers keep a record of each arrival: a run of packets that came within one tick of the
// host's coarse clock (a few milliseconds) over one connection (0 for the first, counting up
// with each reconnect), with the index of its first sample and the precise receive time of its
// first packet. Reading the precise clock for every packet would cost more than the rest of
// the packet's handling at tens of millions of small packets a second, so it is read once per
// arrival. An owner that polls in short steps (a Hub) marks each step instead, and an arrival
// is then what one step received; otherwise (a Session's thread, or a Hub inside a get or
// set) the coarse clock's tick, a few nanoseconds to read, tells one arrival from the next.
//
// Every packet is also recorded on its own, with its RTP sequence number, timestamp and sample
// count, and goes through the stream's timeline (see pelkqelta/stream_timeline.hpp): the gaps
// the hub's counters show, the segments where its clock started again, and the fit that gives
// every sample a host time. What is the same for a run of packets (their arrival, connection
// and segment, and the hub time of the run's first one) is kept once per run; each packet's
// first sample and hub time are rebuilt from the counts and timestamps when the samples are
// taken, and times worked out from the fit as it stands then.
//
// A stream holds at most a limit of bytes (set_limit, default kDefaultLimit). A packet that
// would go past it first drops the oldest half of what the stream holds, in whole packets;
// the next take reports the count as a gap, and nothing is thrown inside the callable.
//
// One StreamBuffers is one open Stream of Python: it is made when the streams are registered
// and closed when they are unregistered, so a read through a closed one can never see the
// samples of streams registered later. Appends come from whatever thread runs the callables
// and reads from Python threads, so every access holds a guard mutex: the owner's own when the
// callables only ever run under it (a Hub's), else one of the buffers (a Session's), which
// each append then takes.
#pragma once

#include "buffer_pool.h"

#include <atomic>
#include <cstdint>
#include <ctime>
#include <memory>
#include <mutex>
#include <pelkqelta.hpp>
#include <pelkqelta/stream_timeline.hpp>
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <vector>

namespace pelkqelta::python {

namespace py = pybind11;

// Where one arrival's samples begin (counted from the stream's first sample), when its first
// packet came (seconds since the epoch) and over which connection.
struct Arrival {
    uint64_t first_sample;
    double time;
    uint32_t connection;
};

// One packet: its RTP timestamp and sequence number and its samples; 8 bytes, handed to numpy
// as they are (see to_python). Where its samples begin, its hub time within its segment, its
// segment and its connection are the same for every packet of a run (see PacketRun) but for
// what the counts and timestamps add up to, so they are kept once per run, not per packet.
struct PacketRecord {
    uint32_t timestamp;
    uint16_t sequence;
    uint16_t count; // a frame's length field leaves room for at most 16379 samples
};
static_assert(sizeof(PacketRecord) == 8);

// Packets that follow one another within one arrival and one segment of the stream's timeline,
// from the packet first_packet on (counted from the stream's first packet): its first sample,
// its ticks (PacketPlace::ticks) and those of each later packet of the run, which are the
// ones before plus how far its timestamp moved on (modulo 2^32; within a segment the hub's
// clock never goes back), the arrival's time and connection, and the segment.
struct PacketRun {
    uint64_t first_sample;
    uint64_t first_packet;
    int64_t ticks;
    double time;
    uint32_t segment;
    uint32_t connection;
};

// The records of a stream's packets, held in sample bytes so that they grow, move and go to
// numpy as the samples do: large buffers come from the BufferPool, whose pages are mapped
// already, so that a record costs an 8-byte store and no page fault.
class PacketRecords {
  public:
    SampleBytes bytes;

    PacketRecord* begin() noexcept { return reinterpret_cast<PacketRecord*>(data()); }
    PacketRecord* end() noexcept { return begin() + size(); }
    const PacketRecord* begin() const noexcept {
        return reinterpret_cast<const PacketRecord*>(bytes.data());
    }
    const PacketRecord* end() const noexcept { return begin() + size(); }
    std::size_t size() const noexcept { return bytes.size() / sizeof(PacketRecord); }
    bool empty() const noexcept { return bytes.size() == 0; }
    PacketRecord& front() noexcept { return *begin(); }
    PacketRecord& back() noexcept { return end()[-1]; }
    // Whether one more record fits without growing.
    bool full() const noexcept { return bytes.capacity() - bytes.size() < sizeof(PacketRecord); }
    void push(const PacketRecord& record) noexcept {
        bytes.append_within_capacity(reinterpret_cast<const uint8_t*>(&record), sizeof record);
    }
    void erase_front(std::size_t count) noexcept {
        bytes.erase_front(count * sizeof(PacketRecord));
    }

  private:
    uint8_t* data() noexcept { return const_cast<uint8_t*>(bytes.data()); }
};

// A break in a stream before sample first_sample: samples the hub's timestamps skipped (with
// the sequence numbers skipped), or samples dropped here because the buffer was full.
struct GapRecord {
    uint64_t first_sample;
    uint64_t samples;
    uint32_t lost_packets;
    uint32_t connection;
    bool dropped;
};

class StreamBuffers {
  public:
    // Bytes a stream holds at most unless set_limit() says otherwise, and the least a limit
    // may be (a frame's samples fit many times over).
    static constexpr std::size_t kDefaultLimit = std::size_t{256} << 20;
    static constexpr std::size_t kLeastLimit = std::size_t{1} << 20;

    // `connection` counts the owner's reconnects; each arrival is recorded with its value.
    // `guard`: the owner's mutex, under which every append runs; null: the buffers' own.
    StreamBuffers(std::vector<pelkqelta::StreamId> streams,
                  std::shared_ptr<const std::atomic<uint32_t>> connection,
                  std::shared_ptr<std::mutex> guard = nullptr);

    const std::vector<pelkqelta::StreamId>& streams() const noexcept { return streams_; }

    // Appends one packet's samples to stream `position`; runs inside the library's dispatch,
    // for every packet, so it does no more than it must.
    [[gnu::always_inline]] void append(std::size_t position, const pelkqelta::SampleBlock& block) {
        if (closed_.load(std::memory_order_relaxed)) return;
        if (appends_lock_) {
            std::lock_guard<std::mutex> lock(*guard_);
            append_guarded(buffers_[position], block);
        } else {
            append_guarded(buffers_[position], block);
        }
    }

    // Sets the bytes each stream holds at most (at least kLeastLimit; std::invalid_argument
    // otherwise).
    void set_limit(std::size_t bytes);
    std::size_t limit();
    // Samples dropped for each stream since the buffers were made, because they were full.
    std::vector<uint64_t> dropped_samples();
    // Per stream: the timeline's counts and the current segment's fit.
    std::vector<pelkqelta::StreamTiming> timings();

    // Samples buffered for each stream, and the fewest of them (the second without taking the
    // guard, for a caller that holds it already).
    std::vector<uint64_t> available();
    uint64_t fewest_available();
    uint64_t fewest_available_guarded() const;
    // Samples and packets received for each stream since the buffers were made.
    std::vector<uint64_t> received_samples();
    std::vector<uint64_t> received_packets();

    struct Taken {
        SampleBytes bytes;
        std::vector<Arrival> arrivals; // first_sample counted from the taken bytes' start
        PacketRecords packets;
        std::vector<PacketRun> runs; // first_sample and first_packet counted from the taken
        std::vector<GapRecord> gaps; // first_sample likewise
        // The lines of the segments the packets belong to, oldest first.
        std::vector<pelkqelta::SegmentLine> lines;
    };
    // Takes at most `limit` samples of every stream (all of them for a negative limit) with the
    // records of their arrivals, oldest first. An arrival cut by the limit keeps its record for
    // the samples left behind too.
    std::vector<Taken> take(int64_t limit);
    // Takes the gaps every stream holds, without their samples: a stream that closes with gaps
    // not yet read reports them through this rather than losing them with the samples.
    std::vector<std::vector<GapRecord>> take_gaps();

    // Starts a new step of the owner (called under the guard): packets from here on are a new
    // arrival. `short_step`: the step is a short poll; otherwise (a call that may wait long)
    // the coarse clock divides its packets into arrivals.
    void next_step(bool short_step) noexcept {
        ++step_;
        stepped_ = short_step;
    }

    // Closed buffers belong to a Stream that was closed: nothing is appended to them any more.
    void close() noexcept { closed_.store(true); }
    bool closed() const noexcept { return closed_.load(); }

  private:
    struct Stream {
        SampleBytes bytes;
        std::vector<Arrival> arrivals;
        PacketRecords packets;
        std::vector<PacketRun> runs; // the first begins with the first buffered packet
        std::vector<GapRecord> gaps;
        std::vector<pelkqelta::SegmentLine> ended; // lines of segments before the current one
        pelkqelta::StreamTimeline timeline;
        uint64_t dropped = 0;
        uint64_t mark = kNoMark; // the step or coarse tick of the last arrival's first packet
        uint32_t connection = 0; // the last arrival's connection
        std::size_t bytes_per_sample = 0;
        uint64_t taken = 0; // samples taken so far: the stream index of the first buffered one
        uint64_t samples = 0;
        uint64_t packet_count = 0;
        uint64_t packets_taken = 0; // packets taken or dropped: the index of the first held
        // Packets since the last one the timeline took in, each continuing the one before,
        // and what the next one would have to be to continue them.
        uint64_t continuing = 0;
        uint32_t next_timestamp = 0;
        uint32_t last_count = 0;
        uint16_t next_sequence = 0;
    };

    // Where sample `end` (taken < end <= samples) falls among the held packets: `packet`
    // (counted from the first held) is the first that begins at or after it, or the one it
    // cuts, `into` samples after its start (0: none is cut); `ticks` and `first_sample` are
    // that packet's and `run` the index of its run. Past the last packet, `packet` is the
    // count of held packets.
    struct Place {
        std::size_t packet;
        std::size_t run;
        uint64_t into;
        int64_t ticks;
        uint64_t first_sample;
    };

    // No arrival yet, or the last one was taken: the next packet begins one. Steps count from
    // 1 and coarse ticks have the top bit set, so no mark is 0.
    static constexpr uint64_t kNoMark = 0;

    // The whole per-packet path, kept small enough to be inlined into the library's dispatch:
    // starting an arrival and growing the buffer are the rare cases and live out of line.
    [[gnu::always_inline]] void append_guarded(Stream& stream,
                                               const pelkqelta::SampleBlock& block) {
        const uint64_t mark = stepped_ ? step_ : coarse_tick();
        const uint32_t connection = connection_->load(std::memory_order_relaxed);
        const std::size_t size = block.size_bytes();
        if (stream.bytes.size() + size > limit_) [[unlikely]]
            drop_oldest(stream);
        // The precise clock is read once per arrival: its first packet's time is what the
        // clock fit takes in, and the time every packet of the arrival is recorded with.
        const bool begins = mark != stream.mark || connection != stream.connection;
        int64_t arrival = pelkqelta::StreamTimeline::kUntimed;
        if (begins) [[unlikely]]
            arrival = begin_arrival(stream, mark, connection);
        if (size > stream.bytes.capacity() - stream.bytes.size()) [[unlikely]]
            grow(stream.bytes, size);
        // A packet that continues the one before within an arrival only adds to a count: the
        // timeline takes such runs in whole when the next arrival or break comes (or its
        // counts are read), with the same result as one packet at a time.
        if (!begins && block.sequence() == stream.next_sequence &&
            block.timestamp() == stream.next_timestamp) [[likely]] {
            ++stream.continuing;
        } else {
            place_in_timeline(stream, block, connection, arrival, begins);
        }
        stream.next_sequence = static_cast<uint16_t>(block.sequence() + 1);
        stream.next_timestamp = block.timestamp() + block.count();
        stream.last_count = block.count();
        if (stream.packets.full()) [[unlikely]]
            grow(stream.packets.bytes, sizeof(PacketRecord));
        stream.packets.push(
            {block.timestamp(), block.sequence(), static_cast<uint16_t>(block.count())});
        stream.bytes.append_within_capacity(block.data(), size);
        stream.samples += block.count();
        stream.packet_count += 1;
    }
    static uint64_t coarse_tick() noexcept;
    static int64_t steady_ns() noexcept {
        timespec now{};
        clock_gettime(CLOCK_MONOTONIC, &now);
        return static_cast<int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
    }
    // Hands the timeline the continuing packets it has not seen, then this packet, and records
    // what it found (once per arrival, and wherever the hub's counters break).
    [[gnu::noinline]] static void place_in_timeline(Stream& stream,
                                                    const pelkqelta::SampleBlock& block,
                                                    uint32_t connection, int64_t arrival,
                                                    bool begins) noexcept;
    static void catch_up(Stream& stream) noexcept;
    // Records a gap, the start of a run (`begins`: of an arrival) or the end of a segment
    // (keeping its line for the times of its samples).
    [[gnu::noinline, gnu::cold]] static void note_place(Stream& stream,
                                                        const pelkqelta::PacketPlace& place,
                                                        uint32_t connection, bool begins) noexcept;
    // Moves the held packets that came after the hub's clock stood still (from ticks
    // `moved_from` of the segment before on) into the current one.
    static void move_into_segment(Stream& stream, uint32_t segment, int64_t moved_from);
    static Place locate(const Stream& stream, uint64_t end) noexcept;
    // Removes the records of samples before `end`, keeping a packet that goes on past it, cut
    // to begin there.
    static void erase_held_before(Stream& stream, uint64_t end) noexcept;
    // Drops the oldest half of what the stream holds, in whole packets, as a gap.
    [[gnu::noinline, gnu::cold]] static void drop_oldest(Stream& stream) noexcept;
    // Records a new arrival and returns its precise time on the steady clock.
    [[gnu::noinline, gnu::cold]] static int64_t begin_arrival(Stream& stream, uint64_t mark,
                                                              uint32_t connection);
    // Makes room for at least `more` bytes after what `bytes` holds (the samples' or the
    // packet records').
    [[gnu::noinline, gnu::cold]] static void grow(SampleBytes& bytes, std::size_t more);
    template <class Count>
    std::vector<uint64_t> per_stream(Count count);
    Taken take_from(Stream& stream, int64_t limit);

    std::vector<pelkqelta::StreamId> streams_;
    std::vector<Stream> buffers_;
    std::shared_ptr<const std::atomic<uint32_t>> connection_;
    std::size_t limit_ = kDefaultLimit; // under the guard
    bool appends_lock_; // whether append takes the guard itself (set before guard_ takes it over)
    uint64_t step_ = 0; // the owner's step, under the guard
    bool stepped_ = false; // whether steps tell arrivals apart (else the coarse clock)
    std::shared_ptr<std::mutex> guard_;
    std::atomic<bool> closed_{false};
};

// The bytes of one stream as a numpy array of shape (samples, bytes per sample), dtype uint8;
// the array takes the vector's memory over and gives it to the BufferPool when it is freed.
py::array to_array(SampleBytes&& bytes, std::size_t bytes_per_sample);

// What take() returned, for Python: per stream a tuple (samples as to_array makes them, first
// sample of each arrival as int64, receive times as float64, connections as uint32, the
// packets, their runs, the gaps, the segments' lines). The packets are their PacketRecords as
// bytes, a uint8 array of 8 per packet (the memory is handed over, not copied); runs a tuple of
// arrays: first packet (int64), ticks (int64), segment (uint32), connection (uint32), arrival
// time (float64, seconds since the epoch); gaps a tuple of arrays:
// first sample (int64), samples (uint64), lost packets (uint32), connection (uint32), dropped
// here (bool); lines a list of (segment, connection, rate, residual in seconds, packets, host
// time of the segment's ticks 0 in ns since the epoch, period in ns per sample).
py::list to_python(std::vector<StreamBuffers::Taken>&& taken,
                   const std::vector<pelkqelta::StreamId>& streams);

void bind_stream_buffers(py::module_& module);

} // namespace pelkqelta::python
