#include "stream_buffers.h"

#include <algorithm>
#include <utility>

namespace pelkpy {

StreamBuffers::StreamBuffers(std::vector<pelkqelta::StreamId> streams, bool shared)
    : streams_(std::move(streams)), buffers_(streams_.size()), shared_(shared) {
    for (std::size_t i = 0; i < streams_.size(); ++i)
        buffers_[i].bytes_per_sample =
            static_cast<std::size_t>(pelkqelta::bytes_per_sample(streams_[i].kind));
}

void StreamBuffers::append(std::size_t position, const pelkqelta::SampleBlock& block) {
    std::unique_lock<std::mutex> lock(mutex_, std::defer_lock);
    if (shared_) lock.lock();
    Stream& stream = buffers_[position];
    // Amortised growth: once a buffer has reached its working size, appends allocate nothing.
    stream.bytes.insert(stream.bytes.end(), block.data(), block.data() + block.size_bytes());
    stream.samples += block.count();
    stream.packets += 1;
}

std::vector<uint64_t> StreamBuffers::available() {
    std::unique_lock<std::mutex> lock(mutex_, std::defer_lock);
    if (shared_) lock.lock();
    std::vector<uint64_t> counts;
    for (const Stream& stream : buffers_)
        counts.push_back(stream.bytes.size() / stream.bytes_per_sample);
    return counts;
}

std::vector<uint64_t> StreamBuffers::received_samples() {
    std::unique_lock<std::mutex> lock(mutex_, std::defer_lock);
    if (shared_) lock.lock();
    std::vector<uint64_t> counts;
    for (const Stream& stream : buffers_)
        counts.push_back(stream.samples);
    return counts;
}

std::vector<uint64_t> StreamBuffers::received_packets() {
    std::unique_lock<std::mutex> lock(mutex_, std::defer_lock);
    if (shared_) lock.lock();
    std::vector<uint64_t> counts;
    for (const Stream& stream : buffers_)
        counts.push_back(stream.packets);
    return counts;
}

void StreamBuffers::reserve(uint64_t samples) {
    std::unique_lock<std::mutex> lock(mutex_, std::defer_lock);
    if (shared_) lock.lock();
    for (Stream& stream : buffers_)
        stream.bytes.reserve(static_cast<std::size_t>(samples) * stream.bytes_per_sample);
}

std::vector<std::vector<uint8_t>> StreamBuffers::take(int64_t limit) {
    std::unique_lock<std::mutex> lock(mutex_, std::defer_lock);
    if (shared_) lock.lock();
    std::vector<std::vector<uint8_t>> taken(buffers_.size());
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
            stream.bytes = std::vector<uint8_t>();
            stream.bytes.reserve(capacity);
        } else {
            taken[i].assign(stream.bytes.begin(),
                            stream.bytes.begin() + static_cast<std::ptrdiff_t>(wanted));
            stream.bytes.erase(stream.bytes.begin(),
                               stream.bytes.begin() + static_cast<std::ptrdiff_t>(wanted));
        }
    }
    return taken;
}

py::array to_array(std::vector<uint8_t>&& bytes, std::size_t bytes_per_sample) {
    auto* owned = new std::vector<uint8_t>(std::move(bytes));
    py::capsule owner(owned, [](void* data) { delete static_cast<std::vector<uint8_t>*>(data); });
    const auto samples = static_cast<py::ssize_t>(owned->size() / bytes_per_sample);
    const auto width = static_cast<py::ssize_t>(bytes_per_sample);
    return py::array_t<uint8_t>({samples, width}, {width, py::ssize_t{1}}, owned->data(), owner);
}

} // namespace pelkpy
