// Per-stream byte buffers that sample callables append to, and the hand-over of what they hold
// to numpy arrays: the samples of every packet are copied once into the stream's buffer, and a
// read hands the whole buffer over to numpy without copying it again. Nothing here touches
// Python objects except the functions that build arrays, which run with the GIL held.
#pragma once

#include "buffer_pool.h"

#include <cstdint>
#include <mutex>
#include <pelkqelta.hpp>
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <vector>

namespace pelkpy {

namespace py = pybind11;

class StreamBuffers {
  public:
    // `shared`: the callables run on another thread (a Session), so appends and takes lock the
    // buffers' mutex; without it the owner serialises them itself.
    StreamBuffers(std::vector<pelkqelta::StreamId> streams, bool shared);

    const std::vector<pelkqelta::StreamId>& streams() const noexcept { return streams_; }

    // Appends one packet's samples to stream `position`; runs inside the library's dispatch.
    void append(std::size_t position, const pelkqelta::SampleBlock& block) {
        if (shared_) {
            std::lock_guard<std::mutex> lock(mutex_);
            append_unlocked(buffers_[position], block);
        } else {
            append_unlocked(buffers_[position], block);
        }
    }

    // Samples buffered for each stream, and the fewest of them.
    std::vector<uint64_t> available();
    uint64_t fewest_available();
    // Samples and packets received for each stream since the buffers were made.
    std::vector<uint64_t> received_samples();
    std::vector<uint64_t> received_packets();

    // Makes room for `samples` samples in every stream's buffer, so a read that knows how much
    // it waits for copies each packet once and never regrows the buffer on the way.
    void reserve(uint64_t samples);

    // Takes at most `limit` samples of every stream (all of them for a negative limit) and
    // returns their bytes, one vector per stream, oldest samples first.
    std::vector<SampleBytes> take(int64_t limit);

  private:
    struct Stream {
        SampleBytes bytes;
        std::size_t bytes_per_sample = 0;
        uint64_t samples = 0;
        uint64_t packets = 0;
    };

    // Holds the mutex when the buffers are shared, and nothing otherwise.
    std::unique_lock<std::mutex> lock_if_shared();
    // One count per stream, taken under the lock.
    template <class Count>
    std::vector<uint64_t> per_stream(Count count);

    static void append_unlocked(Stream& stream, const pelkqelta::SampleBlock& block) {
        stream.bytes.append(block.data(), block.size_bytes());
        stream.samples += block.count();
        stream.packets += 1;
    }

    std::vector<pelkqelta::StreamId> streams_;
    std::vector<Stream> buffers_;
    bool shared_;
    std::mutex mutex_;
};

// The bytes of one stream as a numpy array of shape (samples, bytes per sample), dtype uint8;
// the array takes the vector's memory over and gives it to the BufferPool when it is freed.
py::array to_array(SampleBytes&& bytes, std::size_t bytes_per_sample);

} // namespace pelkpy
