// The hub's side of the Python benchmark, as a process of its own: listens on port 3000 of an
// address, answers every request of each connection with an acknowledgement, and after a start
// request sends one pre-built stream of NOTE_SAMPLES frames (kind 1, index 0) as fast as the
// kernel takes it. Every receiver in the comparison reads the very same bytes.
// Usage: python_stream_source ADDRESS PACKET_BYTES MEBIBYTES
// Prints "ready SAMPLES" once listening, SAMPLES being the samples of one stream.
#include "bench_sockets.h"
#include "bench_streams.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace {

// Serves one connection until the client goes away.
void serve(int fd, const pelkqelta::bench::Bytes& block, size_t blocks) {
    uint8_t frame[pelkqelta::kMaxFrameSize];
    for (;;) {
        if (!pelkqelta::bench::recv_exactly(fd, frame, pelkqelta::kHeaderSize)) break;
        const size_t length = size_t{frame[4]} << 8 | frame[5];
        if (length < pelkqelta::kHeaderSize ||
            !pelkqelta::bench::recv_exactly(fd, frame + pelkqelta::kHeaderSize,
                                            length - pelkqelta::kHeaderSize))
            break;
        const uint8_t code = frame[3];
        const pelkqelta::bench::Bytes ack =
            pelkqelta::bench::hub_frame(code, {pelkqelta::kAcknowledged});
        if (!pelkqelta::bench::send_all(fd, ack.data(), ack.size())) break;
        const bool start = code == pelkqelta::CMD_START_STOP_STREAM &&
                           length > pelkqelta::kHeaderSize && frame[pelkqelta::kHeaderSize] != 0;
        if (start)
            for (size_t b = 0; b < blocks; ++b)
                if (!pelkqelta::bench::send_all(fd, block.data(), block.size())) break;
    }
    ::close(fd);
}

} // namespace

int main(int argc, char** argv) {
    if (argc != 4) {
        std::fprintf(stderr, "usage: python_stream_source ADDRESS PACKET_BYTES MEBIBYTES\n");
        return 2;
    }
    const std::string address = argv[1];
    const size_t packet_size = std::strtoul(argv[2], nullptr, 10);
    const size_t total = std::strtoul(argv[3], nullptr, 10) << 20;
    if (packet_size < pelkqelta::kRtpHeaderSize + pelkqelta::bench::kSampleSize ||
        packet_size > 60000 || total == 0) {
        std::fprintf(stderr, "python_stream_source: bad packet size or amount\n");
        return 2;
    }
    size_t frames_per_block = 0;
    const pelkqelta::bench::Bytes block =
        pelkqelta::bench::sample_block(packet_size, 1U << 20, &frames_per_block);
    const size_t blocks = (total + block.size() - 1) / block.size();
    const uint64_t samples =
        uint64_t{blocks} * frames_per_block * pelkqelta::bench::samples_per_packet(packet_size);

    const int listener = pelkqelta::bench::listen_on(address, 8);
    std::printf("ready %llu\n", static_cast<unsigned long long>(samples));
    std::fflush(stdout);
    for (;;) {
        const int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) {
            if (errno == EINTR) continue;
            pelkqelta::bench::die("accept");
        }
        pelkqelta::bench::no_delay(fd);
        std::thread(serve, fd, std::cref(block), blocks).detach();
    }
}
