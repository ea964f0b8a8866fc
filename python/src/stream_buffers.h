// Per-stream byte buffers that sample callables append to, and the hand-over of what they hold
// to numpy arrays: the samples of every packet are copied once into the stream's buffer, and a
// read hands the whole buffer over to numpy without copying it again. Beside the samples, the
// buffers keep a record of each arrival: a run of packets that came within one tick of the
// host's coarse clock (a few milliseconds) over one connection (0 for the first, counting up
// with each reconnect), with the index of its first sample and the precise receive time of its
// first packet. Reading the coarse clock costs a few nanoseconds, the precise one several
// times that, which at tens of millions of small packets a second would be most of the work;
// so the precise clock is read once per tick.
//
// One StreamBuffers is one open Stream of Python: it is made when the streams are registered
// and closed when they are unregistered, so a read through a closed one can never see the
// samples of streams registered later. Appends come from whatever thread runs the callables
// and reads from Python threads, so every access takes the buffers' mutex.
#pragma once

#include "buffer_pool.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <pelkqelta.hpp>
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <vector>

namespace pelkpy {

namespace py = pybind11;

// Where one arrival's samples begin (counted from the stream's first sample), when its first
// packet came (seconds since the epoch) and over which connection.
struct Arrival {
    uint64_t first_sample;
    double time;
    uint32_t connection;
};

class StreamBuffers {
  public:
    // `connection` counts the owner's reconnects; each arrival is recorded with its value.
    StreamBuffers(std::vector<pelkqelta::StreamId> streams,
                  std::shared_ptr<const std::atomic<uint32_t>> connection);

    const std::vector<pelkqelta::StreamId>& streams() const noexcept { return streams_; }

    // Appends one packet's samples to stream `position`; runs inside the library's dispatch.
    void append(std::size_t position, const pelkqelta::SampleBlock& block);

    // Samples buffered for each stream, and the fewest of them.
    std::vector<uint64_t> available();
    uint64_t fewest_available();
    // Samples and packets received for each stream since the buffers were made.
    std::vector<uint64_t> received_samples();
    std::vector<uint64_t> received_packets();

    struct Taken {
        SampleBytes bytes;
        std::vector<Arrival> arrivals; // first_sample counted from the taken bytes' start
    };
    // Takes at most `limit` samples of every stream (all of them for a negative limit) with the
    // records of their arrivals, oldest first. An arrival cut by the limit keeps its record for
    // the samples left behind too.
    std::vector<Taken> take(int64_t limit);

    // Closed buffers belong to a Stream that was closed: nothing is appended to them any more.
    void close() noexcept { closed_.store(true); }
    bool closed() const noexcept { return closed_.load(); }

  private:
    struct Stream {
        SampleBytes bytes;
        std::vector<Arrival> arrivals;
        int64_t tick = -1; // the coarse clock's reading at the last arrival's first packet
        std::size_t bytes_per_sample = 0;
        uint64_t taken = 0; // samples taken so far: the stream index of the first buffered one
        uint64_t samples = 0;
        uint64_t packet_count = 0;
    };

    template <class Count>
    std::vector<uint64_t> per_stream(Count count);
    Taken take_from(Stream& stream, int64_t limit);

    std::vector<pelkqelta::StreamId> streams_;
    std::vector<Stream> buffers_;
    std::shared_ptr<const std::atomic<uint32_t>> connection_;
    std::atomic<bool> closed_{false};
    std::mutex mutex_;
};

// The bytes of one stream as a numpy array of shape (samples, bytes per sample), dtype uint8;
// the array takes the vector's memory over and gives it to the BufferPool when it is freed.
py::array to_array(SampleBytes&& bytes, std::size_t bytes_per_sample);

// What take() returned, for Python: per stream a tuple (samples as to_array makes them, first
// sample of each arrival as int64, receive times as float64, connections as uint32).
py::list to_python(std::vector<StreamBuffers::Taken>&& taken,
                   const std::vector<pelkqelta::StreamId>& streams);

void bind_stream_buffers(py::module_& module);

} // namespace pelkpy
