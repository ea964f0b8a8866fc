#include "stream_buffers.h"

#include <algorithm>
#include <utility>

namespace pelkpy {

StreamBuffers::StreamBuffers(std::vector<pelkqelta::StreamId> streams, bool shared)
    : streams_(std::move(streams)), buffers_(streams_.size()), shared_(shared) {
    for (std::size_t i = 0; i < streams_.size(); ++i)
        buffers_[i].bytes_per_sample =
            static_cast<std::size_t>(pelkqelta::bytes_per_sample(streams_[i].kind()));
}

std::unique_lock<std::mutex> StreamBuffers::lock_if_shared() {
    return shared_ ? std::unique_lock<std::mutex>(mutex_) : std::unique_lock<std::mutex>();
}

template <class Count>
std::vector<uint64_t> StreamBuffers::per_stream(Count count) {
    const auto lock = lock_if_shared();
    std::vector<uint64_t> counts;
    for (const Stream& stream : buffers_)
        counts.push_back(count(stream));
    return counts;
}

std::vector<uint64_t> StreamBuffers::available() {
    return per_stream([](const Stream& s) { return s.bytes.size() / s.bytes_per_sample; });
}

uint64_t StreamBuffers::fewest_available() {
    const auto lock = lock_if_shared();
    uint64_t fewest = UINT64_MAX;
    for (const Stream& stream : buffers_)
        fewest = std::min<uint64_t>(fewest, stream.bytes.size() / stream.bytes_per_sample);
    return fewest;
}

std::vector<uint64_t> StreamBuffers::received_samples() {
    return per_stream([](const Stream& s) { return s.samples; });
}

std::vector<uint64_t> StreamBuffers::received_packets() {
    return per_stream([](const Stream& s) { return s.packets; });
}

void StreamBuffers::reserve(uint64_t samples) {
    const auto lock = lock_if_shared();
    for (Stream& stream : buffers_) {
        const std::size_t wanted = static_cast<std::size_t>(samples) * stream.bytes_per_sample;
        if (stream.bytes.capacity() >= wanted) continue;
        SampleBytes larger = BufferPool::acquire(wanted);
        larger.append(stream.bytes.data(), stream.bytes.size());
        BufferPool::release(std::move(stream.bytes));
        stream.bytes = std::move(larger);
    }
}

std::vector<SampleBytes> StreamBuffers::take(int64_t limit) {
    const auto lock = lock_if_shared();
    std::vector<SampleBytes> taken(buffers_.size());
    for (std::size_t i = 0; i < buffers_.size(); ++i) {
        Stream& stream = buffers_[i];
        const std::size_t held = stream.bytes.size();
        const std::size_t wanted =
            limit < 0 ? held
                      : std::min(held, static_cast<std::size_t>(limit) * stream.bytes_per_sample);
        if (wanted == held) {
            // Hand the whole buffer over and start a new one of the same capacity, so the next
            // packets do not regrow it step by step.
            const std::size_t capacity = stream.bytes.capacity();
            taken[i] = std::move(stream.bytes);
            stream.bytes = BufferPool::acquire(capacity);
        } else {
            taken[i] = BufferPool::acquire(wanted);
            taken[i].append(stream.bytes.data(), wanted);
            stream.bytes.erase_front(wanted);
        }
    }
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

} // namespace pelkpy
