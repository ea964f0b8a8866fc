// The capture queue between the proxy's event loop and the file: what goes in comes out of the
// file in order, byte for byte, also when the pieces wrap around the queue's ring many times
// and several connections interleave.
#include "capture_file.h"
#include "capture_queue.h"

#include <csignal>
#include <cstdint>
#include <cstdio>
#include <gtest/gtest.h>
#include <string>
#include <sys/resource.h>
#include <unistd.h>
#include <vector>

namespace pelkqelta::test::proxy {
namespace {

using pelkqelta::capture::Direction;
using pelkqelta::capture::read_capture;
using pelkqelta::proxy::CaptureQueue;
using pelkqelta::proxy::RecordingFiles;

std::string temp_capture(const char* name) {
    return ::testing::TempDir() + name + "." + std::to_string(::getpid()) + ".pcapng";
}

// The bytes of one direction of a connection, concatenated.
std::vector<uint8_t> stream_of(const pelkqelta::capture::Connection& connection,
                               Direction direction) {
    std::vector<uint8_t> bytes;
    for (const auto& segment : connection.segments) {
        if (segment.direction == direction)
            bytes.insert(bytes.end(), segment.bytes.begin(), segment.bytes.end());
    }
    return bytes;
}

TEST(CaptureQueue, InterleavedConnectionsWrappingTheRingReachTheFileUnchanged) {
    const std::string path = temp_capture("capture_queue");
    constexpr int kConnections = 3;
    std::vector<std::vector<uint8_t>> sent[kConnections];
    std::vector<uint8_t> expected[kConnections][2];
    {
        RecordingFiles writer(path, {});
        CaptureQueue queue(writer);
        int ids[kConnections];
        for (int c = 0; c < kConnections; ++c)
            ids[c] = queue.open_connection(0x7F000001, static_cast<uint16_t>(40000 + c), 0x7F000002,
                                           1000 + static_cast<uint64_t>(c));
        // Pieces of odd sizes up to past the largest single write, 40 MiB in all: the ring
        // wraps several times, with ends of every size skipped.
        std::vector<uint8_t> piece;
        uint32_t pattern = 1;
        size_t total = 0;
        for (int i = 0; total < (40U << 20); ++i) {
            const size_t size =
                (static_cast<size_t>(i) * 7919 % (CaptureQueue::kMaxWrite + 4099)) + 1;
            piece.resize(size);
            for (auto& byte : piece) {
                pattern = pattern * 1103515245 + 12345;
                byte = static_cast<uint8_t>(pattern >> 16);
            }
            const int c = i % kConnections;
            const Direction direction = i % 5 == 0 ? Direction::to_hub : Direction::from_hub;
            queue.write(ids[c], direction, piece.data(), piece.size(),
                        2000 + static_cast<uint64_t>(i));
            auto& into = expected[c][static_cast<int>(direction)];
            into.insert(into.end(), piece.begin(), piece.end());
            total += size;
        }
        for (int c = 0; c < kConnections; ++c)
            queue.close_connection(ids[c], 1U << 30);
        queue.finish();
    }
    const auto connections = read_capture(path);
    std::remove(path.c_str());
    ASSERT_EQ(connections.size(), static_cast<size_t>(kConnections));
    for (int c = 0; c < kConnections; ++c) {
        EXPECT_EQ(connections[c].client_port, 40000 + c);
        for (const Direction direction : {Direction::to_hub, Direction::from_hub}) {
            // Not EXPECT_EQ: a mismatch of many megabytes would print them all.
            EXPECT_TRUE(stream_of(connections[c], direction) ==
                        expected[c][static_cast<int>(direction)])
                << "connection " << c << " direction " << static_cast<int>(direction);
        }
    }
}

// A file size limit makes the writer's thread fail part-way, as a full disk would: the event
// loop's calls go on without blocking or failing, the error is there to be reported, and the file
// ends at its last complete block, so readers take everything before the failure.
TEST(CaptureQueue, WriteErrorStopsTheRecordingAtItsLastCompleteBlock) {
    const std::string path = temp_capture("capture_queue_full");
    std::signal(SIGXFSZ, SIG_IGN);
    rlimit old{};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
    constexpr rlim_t kLimit = 1 << 20;
    std::string failure;
    {
        RecordingFiles writer(path, {});
        CaptureQueue queue(writer);
        const rlimit small{kLimit, old.rlim_max};
        ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
        const int id = queue.open_connection(0x7F000001, 40000, 0x7F000002, 0);
        // Blocks of every size: small ones gathered in the writer, large ones written directly.
        for (int i = 0; i < 400; ++i) {
            const std::vector<uint8_t> bytes(static_cast<size_t>(i % 7 == 0 ? 70000 : 1 + i * 37),
                                             static_cast<uint8_t>(i));
            queue.write(id, Direction::from_hub, bytes.data(), bytes.size(), 1);
        }
        queue.close_connection(id, 2);
        queue.finish();
        failure = queue.failure();
        ::setrlimit(RLIMIT_FSIZE, &old);
    }
    EXPECT_NE(failure.find(path + ": write failed: File too large"), std::string::npos) << failure;
    std::vector<pelkqelta::capture::Connection> connections;
    EXPECT_NO_THROW(connections = read_capture(path));
    ASSERT_EQ(connections.size(), 1U);
    const auto received = stream_of(connections[0], Direction::from_hub);
    EXPECT_GT(received.size(), kLimit / 2);
    EXPECT_LT(received.size(), kLimit);
    std::remove(path.c_str());
}

} // namespace
} // namespace pelkqelta::test::proxy
