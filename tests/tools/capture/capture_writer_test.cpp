// The writer's files read back by the reader and by tshark: the same bytes, in the same order,
// with the capture times, whatever the sizes and however connections interleave.
#include "capture_file.h"
#include "capture_fixtures.h"
#include "support/read_stream.h"

#include <cstdio>
#include <gtest/gtest.h>
#include <memory>
#include <sstream>

namespace pelkqelta::test::capture {
namespace {

using pelkqelta::capture::CaptureWriter;
using pelkqelta::capture::read_capture;

// Multiples of 7 alone would repeat every 256 bytes; the slow i / 251 term shifts them, so a lost
// or swapped stretch shows. With seed 1, byte 0 is 1 and byte 256 is 2. The seed sets the streams
// apart.
Bytes pattern(size_t length, uint8_t seed) {
    Bytes out(length);
    for (size_t i = 0; i < length; ++i)
        out[i] = static_cast<uint8_t>(seed + i * 7 + i / 251);
    return out;
}

// Two connections written interleaved, with a write larger than one segment can carry.
struct WrittenSession {
    // Naming the file needs the running test, so the struct has to be created inside a test body.
    std::string path = temporary_path(".pcapng");
    // A segment carries at most 65495 bytes: the IPv4 limit of 65535 less two 20-byte headers. up1
    // fills one exactly, down1 needs a second for its last byte, and down0 needs four, three full
    // ones and 3515 bytes.
    Bytes up0 = pattern(7, 1), down0 = pattern(200000, 2), up1 = pattern(65495, 3),
          down1 = pattern(65496, 4);

    WrittenSession() {
        // The writer is local to the constructor, so it is gone before a test reads the file. The
        // times differ by single nanoseconds, which a coarser file format would lose.
        CaptureWriter writer(path);
        const int a = writer.open_connection(kClient, 41000, kHub, 1'000'000'000'000'000'001ULL);
        const int b =
            writer.open_connection(kClient + 1, 41001, kHub, 1'000'000'000'000'000'002ULL);
        writer.write(a, Direction::to_hub, up0.data(), up0.size(), 1'000'000'000'000'000'010ULL);
        writer.write(b, Direction::to_hub, up1.data(), up1.size(), 1'000'000'000'000'000'011ULL);
        writer.write(a, Direction::from_hub, down0.data(), down0.size(),
                     1'000'000'000'000'000'012ULL);
        writer.write(b, Direction::from_hub, down1.data(), down1.size(),
                     1'000'000'000'000'000'013ULL);
        writer.close_connection(a, 1'000'000'000'000'000'020ULL);
        writer.close_connection(b, 1'000'000'000'000'000'021ULL);
        writer.flush();
    }
};

TEST(CaptureWriter, ReaderGetsBackEveryConnectionWithItsBytesAndTimes) {
    const WrittenSession s;
    const auto connections = read_capture(s.path);
    // Connections are expected in the order they were opened, though their writes alternate.
    ASSERT_EQ(connections.size(), 2U);
    EXPECT_EQ(connections[0].client_address, kClient);
    EXPECT_EQ(connections[0].client_port, 41000);
    EXPECT_EQ(connections[0].hub_address, kHub);
    EXPECT_EQ(connections[1].client_address, kClient + 1);
    EXPECT_EQ(stream_bytes(connections[0], Direction::to_hub), s.up0);
    EXPECT_EQ(stream_bytes(connections[0], Direction::from_hub), s.down0);
    EXPECT_EQ(stream_bytes(connections[1], Direction::to_hub), s.up1);
    EXPECT_EQ(stream_bytes(connections[1], Direction::from_hub), s.down1);
    // 200000 bytes need four segments of at most 65495 bytes, all with the write's time.
    ASSERT_EQ(connections[0].segments.size(), 5U);
    EXPECT_EQ(connections[0].segments[0].time_ns, 1'000'000'000'000'000'010ULL);
    // Segment 0 is the client's 7 bytes; the four after it come from the single large hub write.
    for (size_t i = 1; i < 5; ++i) {
        EXPECT_EQ(connections[0].segments[i].direction, Direction::from_hub);
        EXPECT_EQ(connections[0].segments[i].time_ns, 1'000'000'000'000'000'012ULL);
        EXPECT_LE(connections[0].segments[i].bytes.size(), CaptureWriter::kMaxSegmentPayload);
    }
}

// The file is read while the writer still has it open and the connection has not been closed. The
// second read must cover what was written after the first, so flushing must not end the capture.
TEST(CaptureWriter, FileIsReadableAfterEveryFlush) {
    const std::string path = temporary_path(".pcapng");
    CaptureWriter writer(path);
    const int a = writer.open_connection(kClient, 41000, kHub, 1000);
    const Bytes first = {1, 2, 3};
    writer.write(a, Direction::to_hub, first.data(), first.size(), 2000);
    writer.flush();
    EXPECT_EQ(stream_bytes(read_capture(path).at(0), Direction::to_hub), first);
    writer.write(a, Direction::from_hub, first.data(), first.size(), 3000);
    writer.flush();
    EXPECT_EQ(stream_bytes(read_capture(path).at(0), Direction::from_hub), first);
}

TEST(CaptureWriter, RefusesAnUnwritablePathAndAClosedConnection) {
    // The constructor itself must throw, before anything is written.
    EXPECT_THROW(CaptureWriter("/nonexistent-directory/x.pcapng"),
                 pelkqelta::capture::CaptureError);
    CaptureWriter writer(temporary_path(".pcapng"));
    const int a = writer.open_connection(kClient, 41000, kHub, 1000);
    writer.close_connection(a, 2000);
    const uint8_t byte = 0;
    EXPECT_THROW(writer.write(a, Direction::to_hub, &byte, 1, 3000),
                 pelkqelta::capture::CaptureError);
    // This writer opened a single connection, so 7 is a number it did not hand out; the write
    // before it uses one that was valid until it was closed.
    EXPECT_THROW(writer.write(7, Direction::to_hub, &byte, 1, 3000),
                 pelkqelta::capture::CaptureError);
}

// tshark's "follow" of a TCP stream: each direction's reassembled bytes, with no complaint
// about the checksums, sequence or acknowledgement numbers.
std::string run(const std::string& command) {
    // The pipe is closed with pclose when the function returns, after the output has been read.
    // The command's exit status is not looked at, so a failure shows only as missing output.
    std::unique_ptr<FILE, int (*)(FILE*)> pipe(::popen(command.c_str(), "r"), ::pclose);
    return pelkqelta::test::read_stream(pipe.get());
}

// Lower-case digits, to match tshark's output character for character.
std::string hex(const Bytes& bytes) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (uint8_t b : bytes) {
        out += digits[b >> 4];
        out += digits[b & 15];
    }
    return out;
}

// The follow output in raw form lists each segment's bytes in hex, the hub's side indented.
std::pair<std::string, std::string> follow(const std::string& path, int stream) {
    // Streams are numbered from 0 in order of appearance, so 0 is the first connection opened.
    const std::string out =
        run(TSHARK_PROGRAM " -r " + path + " -o tcp.check_checksum:TRUE -q -z follow,tcp,raw," +
            std::to_string(stream) + " 2>/dev/null");
    std::istringstream lines(out);
    std::string line, up, down;
    bool body = false;
    while (std::getline(lines, line)) {
        if (line.rfind("Node 1:", 0) == 0) {
            body = true;
            continue;
        }
        // Data starts after the "Node 1:" line; the lines of '=' are a frame around the output. If
        // tshark prints nothing, both strings stay empty and the comparisons with the written
        // bytes fail.
        if (!body || line.empty() || line[0] == '=') continue;
        if (line[0] == '\t')
            down += line.substr(1);
        else
            up += line;
    }
    return {up, down};
}

TEST(CaptureWriter, TsharkReassemblesBothStreamsWithoutComplaint) {
    const WrittenSession s;
    const auto [up0, down0] = follow(s.path, 0);
    EXPECT_EQ(up0, hex(s.up0));
    EXPECT_EQ(down0, hex(s.down0));
    const auto [up1, down1] = follow(s.path, 1);
    EXPECT_EQ(up1, hex(s.up1));
    EXPECT_EQ(down1, hex(s.down1));
    // Bad checksums, unseen segments, lost segments, retransmissions: tshark's expert notes.
    const std::string problems =
        run(TSHARK_PROGRAM " -r " + s.path +
            " -o tcp.check_checksum:TRUE -o ip.check_checksum:TRUE -Y "
            "'tcp.analysis.flags || tcp.checksum.status == 0 || ip.checksum.status == 0' "
            "2>/dev/null");
    // The filter prints only packets with a complaint, so no output is the pass. A tshark that did
    // not run would print nothing either, but then the follow checks above have already failed.
    EXPECT_EQ(problems, "");
    // As in a live connection, no side has more unacknowledged bytes out than the other's
    // 65535-byte window.
    std::istringstream in_flight(run(TSHARK_PROGRAM " -r " + s.path +
                                     " -T fields -e tcp.analysis.bytes_in_flight 2>/dev/null"));
    std::string line;
    size_t most = 0;
    // Packets without the field give an empty line, which std::stoul would reject with an
    // exception.
    while (std::getline(in_flight, line))
        if (!line.empty()) most = std::max<size_t>(most, std::stoul(line));
    // The lower bound proves that the field was really read and that a full 65495-byte segment was
    // in flight.
    EXPECT_GT(most, 65494U);
    // Two full segments would make 130990 bytes, so the large write needs acknowledgements between
    // its segments to stay within the limit.
    EXPECT_LE(most, 65535U);
}

} // namespace
} // namespace pelkqelta::test::capture
