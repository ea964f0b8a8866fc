// Memory of one open handle: the size of the client object, and what registering a stream adds
// on the heap (counted by a replaced global allocator).
#include "api/tavro_client.h"

#include <cstdio>
#include <cstdlib>
#include <new>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// Only operator new raises these totals and no delete lowers them, so the difference between two
// readings is the bytes requested in between, including any already freed, not the live heap.
size_t allocated_bytes = 0;
size_t allocation_count = 0;

} // namespace

void* operator new(size_t size) {
    allocated_bytes += size;
    ++allocation_count;
    // malloc(0) may return null, which the check below would take for exhaustion; one byte avoids
    // that, while the total above still grows by 0.
    void* memory = std::malloc(size == 0 ? 1 : size);
    if (memory == nullptr) throw std::bad_alloc();
    return memory;
}
void operator delete(void* memory) noexcept {
    std::free(memory);
}
void operator delete(void* memory, size_t) noexcept {
    std::free(memory);
}

namespace {

void ignore_samples(void*, const uint8_t*, uint32_t) {}

} // namespace

int main() {
    int ends[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) return 2;
    // Read before the whole new expression, so the difference takes in the object's own storage as
    // well as what its constructor allocates.
    const size_t bytes_before_open = allocated_bytes;
    auto* client = new TavroClient(ends[0]);
    const size_t open_bytes = allocated_bytes - bytes_before_open;

    const size_t bytes_before = allocated_bytes;
    const size_t count_before = allocation_count;
    constexpr int kStreams = pelkqelta::kStreamSlots;
    for (int slot = 0; slot < kStreams; ++slot) {
        // Quotient and remainder give each slot its own pair: with 4 indexes, slot 6 would become
        // 1 and 2. No pair repeats, so no registration replaces an earlier one.
        client->set_sample_callback(slot / pelkqelta::kStreamIndexes,
                                    slot % pelkqelta::kStreamIndexes, ignore_samples, nullptr);
    }
    // A mean over all slots; the cast comes before the division to keep fractions, so 42
    // allocations over 28 slots would give 1.5, not 1.
    const double per_stream_bytes = static_cast<double>(allocated_bytes - bytes_before) / kStreams;
    const double per_stream_allocations =
        static_cast<double>(allocation_count - count_before) / kStreams;

    std::printf("Memory per handle\n");
    std::printf("  sizeof(TavroClient)     %zu bytes (heap at open: %zu)\n", sizeof(TavroClient),
                open_bytes);
    // sizeof counts only what lies inside the object, not heap memory a member points to.
    std::printf("    rx_buffer             %zu\n", sizeof client->rx_buffer);
    std::printf("    FrameChannel          %zu (frame buffer 65536, pending counts 1024)\n",
                sizeof client->channel);
    std::printf("    receiver slots        %zu (28 shared pointers)\n",
                sizeof client->receiver_slots);
    std::printf("    sources by SSRC       %zu (28 places of SSRC and shared pointer)\n",
                sizeof client->sources_by_ssrc);
    // Found by subtraction, so padding between members is included.
    std::printf("    socket, rest          %zu\n",
                sizeof(TavroClient) - sizeof client->rx_buffer - sizeof client->channel -
                    sizeof client->receiver_slots - sizeof client->sources_by_ssrc);
    std::printf("  per registered stream   %.0f bytes in %.0f allocations (receiver, source)\n",
                per_stream_bytes, per_stream_allocations);
    delete client;
    ::close(ends[1]);
    return 0;
}
