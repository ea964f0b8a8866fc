// Instructions per sample packet, counted by callgrind, which gives the same count on every run
// however busy the machine is. About 4 MiB of NOTE_SAMPLES frames are fed in 64 KiB chunks (which
// split frames wherever they fall, as receives do) to
//   - the library's receive path (FrameChannel::feed), with a callback on the stream;
//   - the same with no callback registered, so every packet is dropped after its lookup;
//   - the hand-written parser that touches the same bytes (sample_counter.h).
// The callback's own instructions are counted in a run of their own and taken off the library's
// figure, which is the cost of the library alone.
//
// Run without --measure, the program runs itself under valgrind once per figure and packet size
// (32 and 1400 bytes unless --packet names others) and prints a table; it ends with status 1 when
// the library alone takes more than the target (80 instructions per packet unless --target says
// otherwise). --measure runs one figure's work and is what valgrind is given.
//   packet_cost [--packet BYTES]... [--target INSTRUCTIONS]
#include "api/tavro_client.h"
#include "bench_streams.h"
#include "sample_counter.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <spawn.h>
#include <string>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

extern char** environ;

using namespace pelkqelta::bench;

namespace {

constexpr size_t kChunkSize = 65536;
constexpr size_t kStreamBytes = 4U << 20;

struct Stream {
    Bytes bytes;
    size_t frames = 0;
};

Stream make_stream(size_t packet_size) {
    Stream stream;
    stream.bytes = sample_block(packet_size, kStreamBytes, &stream.frames);
    return stream;
}

} // namespace

// The measured regions and the callback have plain names, so that callgrind's --toggle-collect
// can name them.
extern "C" {

[[gnu::noinline]] void packet_cost_callback(void* user_data, const uint8_t*, uint32_t count) {
    *static_cast<uint64_t*>(user_data) += count;
}

[[gnu::noinline]] bool packet_cost_library(pelkqelta::FrameChannel& channel, const Bytes& bytes) {
    bool ok = true;
    for (size_t at = 0; at < bytes.size(); at += kChunkSize) {
        const size_t chunk = std::min(kChunkSize, bytes.size() - at);
        ok = channel.feed(bytes.data() + at, static_cast<int32_t>(chunk)) && ok;
    }
    return ok;
}

[[gnu::noinline]] void packet_cost_parser(SampleCounter& parser, const Bytes& bytes) {
    for (size_t at = 0; at < bytes.size(); at += kChunkSize) {
        parser.feed(bytes.data() + at, std::min(kChunkSize, bytes.size() - at));
    }
}

} // extern "C"

namespace {

// One figure's work, checked: a run that lost samples measured nothing.
int measure(const std::string& what, size_t packet_size) {
    const Stream stream = make_stream(packet_size);
    const uint64_t expected = stream.frames * samples_per_packet(packet_size);
    if (what == "parser") {
        SampleCounter parser;
        packet_cost_parser(parser, stream.bytes);
        if (parser.bad || parser.samples != expected) {
            std::fprintf(stderr, "packet_cost: the parser counted %llu of %llu samples\n",
                         static_cast<unsigned long long>(parser.samples),
                         static_cast<unsigned long long>(expected));
            return 1;
        }
        return 0;
    }
    int ends[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) {
        std::perror("packet_cost: socketpair");
        return 1;
    }
    // Only feed is driven, so nothing is ever sent on the pair.
    auto client = std::make_unique<TavroClient>(ends[0]);
    uint64_t samples = 0;
    const bool registered = what == "library";
    if (registered) {
        client->set_sample_callback(kStreamKind, kStreamIndex, packet_cost_callback, &samples);
    } else if (what != "unregistered") {
        std::fprintf(stderr, "packet_cost: nothing to measure called '%s'\n", what.c_str());
        return 2;
    }
    const bool fed = packet_cost_library(client->channel, stream.bytes);
    client.reset();
    ::close(ends[1]);
    if (!fed || samples != (registered ? expected : 0)) {
        std::fprintf(stderr, "packet_cost: the library delivered %llu of %llu samples\n",
                     static_cast<unsigned long long>(samples),
                     static_cast<unsigned long long>(registered ? expected : 0));
        return 1;
    }
    return 0;
}

// Runs `--measure what` under callgrind, collecting only inside `region`, and returns the
// instructions counted there, or -1 when the run failed.
long long count_under_callgrind(const std::string& what, size_t packet_size,
                                const std::string& region) {
    char directory[] = "/tmp/packet_cost.XXXXXX";
    if (::mkdtemp(directory) == nullptr) {
        std::perror("packet_cost: mkdtemp");
        return -1;
    }
    const std::string out_file = std::string(directory) + "/callgrind.out";
    char self[PATH_MAX];
    const ssize_t self_length = ::readlink("/proc/self/exe", self, sizeof self - 1);
    if (self_length <= 0) {
        std::perror("packet_cost: readlink /proc/self/exe");
        return -1;
    }
    self[self_length] = '\0';
    std::vector<std::string> words = {"valgrind",
                                      "--tool=callgrind",
                                      "-q",
                                      "--collect-atstart=no",
                                      "--toggle-collect=" + region,
                                      "--callgrind-out-file=" + out_file,
                                      self,
                                      "--measure",
                                      what,
                                      "--packet",
                                      std::to_string(packet_size)};
    std::vector<char*> argv;
    for (std::string& word : words)
        argv.push_back(word.data());
    argv.push_back(nullptr);
    pid_t child = 0;
    const int spawned = ::posix_spawnp(&child, "valgrind", nullptr, nullptr, argv.data(), environ);
    if (spawned != 0) {
        std::fprintf(stderr, "packet_cost: cannot start valgrind: %s\n", std::strerror(spawned));
        ::rmdir(directory);
        return -1;
    }
    int status = 0;
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    long long counted = -1;
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0) {
        // The file ends with "totals: N", the instructions of every collected stretch.
        std::ifstream in(out_file);
        std::string line;
        while (std::getline(in, line)) {
            if (line.rfind("totals:", 0) == 0) counted = std::atoll(line.c_str() + 7);
        }
        if (counted < 0) std::fprintf(stderr, "packet_cost: no totals in %s\n", out_file.c_str());
    } else {
        std::fprintf(stderr, "packet_cost: the run under valgrind for '%s' failed\n", what.c_str());
    }
    ::unlink(out_file.c_str());
    ::rmdir(directory);
    return counted;
}

int usage() {
    std::fprintf(stderr, "usage: packet_cost [--packet BYTES]... [--target INSTRUCTIONS]\n"
                         "       packet_cost --measure library|unregistered|parser "
                         "[--packet BYTES]\n");
    return 2;
}

} // namespace

int main(int argc, char** argv) {
    std::vector<size_t> packets;
    std::string measured;
    double target = 80;
    for (int i = 1; i < argc; ++i) {
        const std::string option = argv[i];
        if (i + 1 >= argc) return usage();
        const char* value = argv[++i];
        if (option == "--packet") {
            char* end = nullptr;
            const unsigned long bytes = std::strtoul(value, &end, 10);
            if (*end != '\0' || bytes < pelkqelta::kRtpHeaderSize || bytes > 65000) {
                std::fprintf(stderr, "packet_cost: --packet wants 12..65000, not '%s'\n", value);
                return 2;
            }
            packets.push_back(bytes);
        } else if (option == "--measure") {
            measured = value;
        } else if (option == "--target") {
            target = std::atof(value);
        } else {
            return usage();
        }
    }
    if (packets.empty()) packets = {32, 1400};
    if (!measured.empty()) return measure(measured, packets.front());

    std::printf("Instructions per sample packet (callgrind; %zu KiB chunks)\n", kChunkSize / 1024);
    std::printf("  %-7s %10s %10s %10s %12s %8s\n", "packet", "library", "callback", "library",
                "no callback", "parser");
    std::printf("  %-7s %10s %10s %10s %12s %8s\n", "", "+callback", "", "alone", "", "");
    bool within = true;
    for (const size_t packet : packets) {
        const double frames = static_cast<double>(make_stream(packet).frames);
        const long long with_callback =
            count_under_callgrind("library", packet, "packet_cost_library");
        const long long callback = count_under_callgrind("library", packet, "packet_cost_callback");
        const long long unregistered =
            count_under_callgrind("unregistered", packet, "packet_cost_library");
        const long long parser = count_under_callgrind("parser", packet, "packet_cost_parser");
        if (with_callback < 0 || callback < 0 || unregistered < 0 || parser < 0) return 1;
        const double alone = static_cast<double>(with_callback - callback) / frames;
        std::printf("  %-7zu %10.1f %10.1f %10.1f %12.1f %8.1f\n", packet,
                    static_cast<double>(with_callback) / frames,
                    static_cast<double>(callback) / frames, alone,
                    static_cast<double>(unregistered) / frames,
                    static_cast<double>(parser) / frames);
        within = within && alone <= target;
    }
    std::printf("  target: the library alone at most %.0f instructions per packet: %s\n", target,
                within ? "met" : "NOT MET");
    return within ? 0 : 1;
}
