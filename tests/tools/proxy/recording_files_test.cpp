// The recording's files: rotation into numbered files that are each a complete capture holding
// the connections open across the change, a total size kept by removing the oldest, a single
// file that stops before its limit, and the option values that set them.
#include "capture_file.h"
#include "recording_files.h"
#include "size_and_time.h"

#include <cstdint>
#include <cstdio>
#include <gtest/gtest.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace pelkqelta::test::proxy {
namespace {

using pelkqelta::capture::Direction;
using pelkqelta::capture::read_capture;
using pelkqelta::proxy::numbered_path;
using pelkqelta::proxy::RecordingFiles;
using pelkqelta::proxy::RecordingLimits;
using Bytes = std::vector<uint8_t>;

constexpr uint64_t kMiB = 1 << 20;

// The highest number of the files of `path` (1, 2, ... without a gap).
unsigned last_number(const std::string& path);

std::string temp_capture(const char* name) {
    return ::testing::TempDir() + name + "." + std::to_string(::getpid()) + ".pcapng";
}

bool exists(const std::string& path) {
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0;
}
uint64_t size_of(const std::string& path) {
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0 ? static_cast<uint64_t>(info.st_size) : 0;
}

unsigned last_number(const std::string& path) {
    unsigned number = 0;
    while (number < 100 && exists(numbered_path(path, number + 1)))
        ++number;
    return number;
}

// Bytes that tell their position in the stream: piece `n` of connection `c`.
Bytes piece(int c, int n, size_t length) {
    Bytes bytes(length);
    for (size_t i = 0; i < length; ++i)
        bytes[i] = static_cast<uint8_t>(c * 101 + n * 7 + i);
    return bytes;
}

struct Written {
    Bytes streams[2]; // what each connection sent to the hub
};

// Two connections, each sending `pieces` pieces of `length` bytes to the hub, interleaved; the
// second half-closes its side to the hub half-way and is answered after that.
Written record(RecordingFiles& files, int pieces, size_t length) {
    Written written;
    const int ids[2] = {files.open_connection(0x7F000001, 40001, 0x7F000002, 1),
                        files.open_connection(0x7F000001, 40002, 0x7F000002, 1)};
    for (int n = 0; n < pieces; ++n) {
        for (int c = 0; c < 2; ++c) {
            const Direction direction =
                c == 1 && n >= pieces / 2 ? Direction::from_hub : Direction::to_hub;
            const Bytes bytes = piece(c, n, length);
            files.write(ids[c], direction, bytes.data(), bytes.size(), 10 + n);
            if (direction == Direction::to_hub)
                written.streams[c].insert(written.streams[c].end(), bytes.begin(), bytes.end());
        }
        if (n == pieces / 2 - 1) files.close_half(ids[1], Direction::to_hub, 10 + n);
    }
    files.close_connection(ids[0], 1000);
    files.close_connection(ids[1], 1000);
    files.flush();
    return written;
}

// What the files `first`..`last` hold of each connection sent to the hub, concatenated; each
// file must be readable alone and hold both connections.
Written read_back(const std::string& path, unsigned first, unsigned last) {
    Written found;
    for (unsigned number = first; number <= last; ++number) {
        const std::string file = numbered_path(path, number);
        SCOPED_TRACE(file);
        std::vector<pelkqelta::capture::Connection> connections;
        EXPECT_NO_THROW(connections = read_capture(file));
        EXPECT_EQ(connections.size(), 2U);
        for (const auto& connection : connections) {
            const size_t c = connection.client_port == 40001 ? 0 : 1;
            for (const auto& segment : connection.segments)
                if (segment.direction == Direction::to_hub)
                    found.streams[c].insert(found.streams[c].end(), segment.bytes.begin(),
                                            segment.bytes.end());
        }
        std::remove(file.c_str());
    }
    return found;
}

TEST(RecordingFiles, NumberedFilesKeepTheExtension) {
    const std::pair<const char*, const char*> cases[] = {
        {"rec.pcapng", "rec.3.pcapng"},
        {"/tmp/a.b/rec", "/tmp/a.b/rec.3"},
        {"x/.hidden", "x/.hidden.3"},
        {"day.1.pcap", "day.1.3.pcap"},
    };
    for (const auto& [path, numbered] : cases)
        EXPECT_EQ(numbered_path(path, 3), numbered) << path;
}

TEST(RecordingFiles, SizesAndTimesOfTheOptions) {
    using pelkqelta::proxy::parse_seconds;
    using pelkqelta::proxy::parse_size;
    const std::pair<const char*, std::optional<uint64_t>> sizes[] = {
        {"4096", 4096},         {"512K", 512 * 1024},
        {"512k", 512 * 1024},   {"100M", 100 * kMiB},
        {"100MiB", 100 * kMiB}, {"2G", 2048 * kMiB},
        {"2GB", 2048 * kMiB},   {"7B", 7},
        {"100m", std::nullopt}, {"M", std::nullopt},
        {"1.5G", std::nullopt}, {"10T", std::nullopt},
        {"-1", std::nullopt},   {"99999999999G", std::nullopt},
    };
    for (const auto& [text, bytes] : sizes)
        EXPECT_EQ(parse_size(text), bytes) << text;
    const std::pair<const char*, std::optional<uint64_t>> times[] = {
        {"30", 30},         {"30s", 30},           {"15min", 900},
        {"6h", 21600},      {"10m", std::nullopt}, {"100M", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& [text, seconds] : times)
        EXPECT_EQ(parse_seconds(text), seconds) << text;
}

// Pieces that do not fit a file's end begin the next file: every file stays within the size,
// reads alone, and the files together hold every byte once, in order, also of a connection that
// half-closed before a change.
TEST(RecordingFiles, RotationBySizeGivesCompleteFilesThatTogetherHoldEverything) {
    const std::string path = temp_capture("rotate_by_size");
    Written written;
    unsigned last = 0;
    {
        // 12 MB in all.
        RecordingFiles files(path, RecordingLimits{0, 2 * kMiB, 0});
        written = record(files, 60, 100000);
        last = last_number(path);
        EXPECT_EQ(files.current_path(), numbered_path(path, last));
    }
    EXPECT_FALSE(exists(path));
    EXPECT_EQ(last, 6U);
    for (unsigned number = 1; number <= last; ++number)
        EXPECT_LE(size_of(numbered_path(path, number)), 2 * kMiB) << number;
    const Written found = read_back(path, 1, last);
    EXPECT_EQ(found.streams[0], written.streams[0]);
    EXPECT_EQ(found.streams[1], written.streams[1]);
}

// A rotation time far beyond any run (a careless "never") keeps writing the first file: the
// time must not wrap into one file per write. Times too large to count in seconds are refused.
TEST(RecordingFiles, AHugeRotationTimeNeverBeginsANewFile) {
    using pelkqelta::proxy::parse_seconds;
    EXPECT_EQ(parse_seconds("10000000000"), 10000000000U);
    for (const char* wraps : {"5124095576030432h", "307445734561825861min"})
        EXPECT_EQ(parse_seconds(wraps), std::nullopt) << wraps;
    const std::string path = temp_capture("rotate_huge_time");
    for (const uint64_t seconds : {uint64_t{10000000000}, uint64_t{999999999999999999}}) {
        {
            RecordingFiles files(path, RecordingLimits{0, 0, seconds});
            record(files, 10, 1000);
        }
        EXPECT_EQ(last_number(path), 1U) << seconds;
        for (unsigned number = 1; number <= 100; ++number)
            std::remove(numbered_path(path, number).c_str());
    }
}

// With a total size, the oldest files go: what is kept stays within it and is the end of the
// recording.
TEST(RecordingFiles, TotalSizeRemovesTheOldestFiles) {
    const std::string path = temp_capture("rotate_total");
    Written written;
    {
        RecordingFiles files(path, RecordingLimits{5 * kMiB, 2 * kMiB, 0});
        written = record(files, 60, 100000);
    }
    uint64_t total = 0;
    unsigned first_kept = 0;
    const unsigned last = 6;
    EXPECT_FALSE(exists(numbered_path(path, last + 1)));
    for (unsigned number = 1; number <= last; ++number) {
        total += size_of(numbered_path(path, number));
        if (first_kept == 0 && exists(numbered_path(path, number))) first_kept = number;
    }
    EXPECT_LE(total, 5 * kMiB);
    EXPECT_GT(total, 3 * kMiB);
    ASSERT_EQ(first_kept, 5U);
    const Written found = read_back(path, first_kept, last);
    for (int c = 0; c < 2; ++c) {
        ASSERT_LE(found.streams[c].size(), written.streams[c].size());
        EXPECT_TRUE(std::equal(found.streams[c].rbegin(), found.streams[c].rend(),
                               written.streams[c].rbegin()))
            << "connection " << c;
    }
}

// Without rotation the one file stops before it would pass the limit; it stays readable and
// holds the recording's beginning.
TEST(RecordingFiles, ASingleFileStopsBeforeItsLimit) {
    const std::string path = temp_capture("single_limit");
    Written written;
    {
        RecordingFiles files(path, RecordingLimits{2 * kMiB, 0, 0});
        written = record(files, 30, 100000);
        EXPECT_TRUE(files.stopped_at_limit());
    }
    EXPECT_LE(size_of(path), 2 * kMiB);
    EXPECT_GT(size_of(path), 2 * kMiB - 300000);
    std::vector<pelkqelta::capture::Connection> connections;
    ASSERT_NO_THROW(connections = read_capture(path));
    ASSERT_EQ(connections.size(), 2U);
    Bytes first;
    for (const auto& segment : connections[0].segments)
        if (segment.direction == Direction::to_hub)
            first.insert(first.end(), segment.bytes.begin(), segment.bytes.end());
    ASSERT_LT(first.size(), written.streams[0].size());
    EXPECT_TRUE(std::equal(first.begin(), first.end(), written.streams[0].begin()));
    std::remove(path.c_str());
}

} // namespace
} // namespace pelkqelta::test::proxy
