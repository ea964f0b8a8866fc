// The blocks the bridge sends: which packets share a block, what its header says, and how the
// outage buffer drops blocks and carries their counts to the next block of the stream.
#include "block_format.h"
#include "outage_buffer.h"
#include "stream_batch.h"

#include <cstdint>
#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace pelkqelta::bridge {
namespace {

// Reads a little-endian number of at most 8 bytes: 0x0a 0x01 gives 10 + 256 = 266. Spelling out
// the shifts makes the result independent of the machine's byte order.
uint64_t le(const uint8_t* at, std::size_t bytes) {
    uint64_t value = 0;
    for (std::size_t i = 0; i < bytes; ++i)
        value |= static_cast<uint64_t>(at[i]) << (8 * i);
    return value;
}

// Room for 50 samples of 8 bytes. The packets made below all point here, so their count must not
// exceed 50.
const std::vector<uint8_t> kSamples(8 * 50, 0xab);

// The host time is derived from the timestamp, so a block's header shows which packet its time
// came from. The sum is made in 32 bits: timestamp 0xfffffffb gives 995.
Packet packet(uint16_t sequence, uint32_t timestamp, uint64_t connection = 1, uint32_t count = 10) {
    return Packet{sequence, timestamp, connection, 1000 + timestamp, kSamples.data(), count};
}

// Feeds packets as the bridge does: a packet that does not continue the block sends it first.
// Returns the headers of the blocks made, the last one included.
std::vector<std::vector<uint8_t>> blocks_of(const std::vector<Packet>& packets,
                                            std::size_t max_bytes = 1 << 16) {
    StreamBatch batch(pelkqelta::StreamId(0, 2), max_bytes);
    std::vector<std::vector<uint8_t>> out;
    // Copies the bytes out before clear, because data points into the batch itself.
    const auto send = [&] {
        const uint8_t* data = batch.data();
        out.emplace_back(data, data + batch.size());
        batch.clear();
    };
    for (const Packet& p : packets) {
        // An empty batch has to accept its first packet here, otherwise an extra block would
        // appear in the output.
        if (!batch.continues(p)) send();
        batch.add(p);
        // Tested straight after adding, so a full block leaves without waiting for another packet.
        if (batch.full()) send();
    }
    // Sends the unfinished rest; there is none if the last packet filled its block.
    if (!batch.empty()) send();
    return out;
}

// The header values one block should have. Timestamp, sequence and connection are those of its
// first packet.
struct Expected {
    uint32_t samples;
    uint32_t timestamp;
    uint16_t sequence;
    uint16_t packets;
    uint64_t connection;
    // Packets lost between the previous block and this one: 2 when sequence 5 is followed by 8.
    uint32_t missing;
};

struct BatchCase {
    const char* what;
    std::vector<Packet> packets;
    std::vector<Expected> blocks;
};

class BatchCases : public ::testing::TestWithParam<BatchCase> {};

TEST_P(BatchCases, PacketsShareABlockOnlyWhileTheyFollowEachOther) {
    const BatchCase& c = GetParam();
    const auto blocks = blocks_of(c.packets);
    // Stops the test on a wrong number of blocks, as the loop below indexes both lists together.
    ASSERT_EQ(blocks.size(), c.blocks.size()) << c.what;
    for (std::size_t i = 0; i < blocks.size(); ++i) {
        const uint8_t* h = blocks[i].data();
        const Expected& e = c.blocks[i];
        EXPECT_EQ(h[0], kBlockFormatVersion);
        EXPECT_EQ(h[1], kBlockHeaderBytes);
        // Bytes 2 and 3 hold the two parts of the StreamId(0, 2) that blocks_of uses.
        EXPECT_EQ(h[2], 0);
        EXPECT_EQ(h[3], 2);
        EXPECT_EQ(le(h + 4, 4), e.samples) << c.what << " block " << i;
        EXPECT_EQ(le(h + 8, 4), e.timestamp) << c.what << " block " << i;
        EXPECT_EQ(le(h + 12, 2), e.sequence) << c.what << " block " << i;
        EXPECT_EQ(le(h + 14, 2), e.packets) << c.what << " block " << i;
        EXPECT_EQ(le(h + 16, 8), e.connection) << c.what << " block " << i;
        // Wraps in 32 bits just as packet() does, so the two agree for the timestamp near the
        // limit.
        EXPECT_EQ(le(h + 24, 8), 1000 + e.timestamp) << c.what << " block " << i;
        EXPECT_EQ(le(h + 32, 4), e.missing) << c.what << " block " << i;
        // Nothing but samples follows the header: 30 samples make 240 bytes after it.
        EXPECT_EQ(blocks[i].size(), kBlockHeaderBytes + 8 * e.samples);
    }
}

// Packets carry 10 samples, so a packet continues the block if its sequence is one higher and its
// timestamp 10 higher, both with wrap-around: 65535 is followed by 0, and 0xfffffffb + 10 is 5. A
// jump from 100 to 500 splits the block but reports 0 missing, because no sequence number was
// skipped. A new connection also reports 0, whatever its sequence.
INSTANTIATE_TEST_SUITE_P(
    Bridge, BatchCases,
    ::testing::Values(BatchCase{"consecutive",
                                {packet(5, 100), packet(6, 110), packet(7, 120)},
                                {{30, 100, 5, 3, 1, 0}}},
                      BatchCase{"sequence gap",
                                {packet(5, 100), packet(8, 130)},
                                {{10, 100, 5, 1, 1, 0}, {10, 130, 8, 1, 1, 2}}},
                      BatchCase{"sequence wraps",
                                {packet(65535, 100), packet(0, 110), packet(2, 130)},
                                {{20, 100, 65535, 2, 1, 0}, {10, 130, 2, 1, 1, 1}}},
                      BatchCase{"timestamp jump without a gap",
                                {packet(5, 100), packet(6, 500)},
                                {{10, 100, 5, 1, 1, 0}, {10, 500, 6, 1, 1, 0}}},
                      BatchCase{"new connection starts afresh",
                                {packet(5, 100), packet(0, 0, 2)},
                                {{10, 100, 5, 1, 1, 0}, {10, 0, 0, 1, 2, 0}}},
                      BatchCase{"timestamp wraps",
                                {packet(1, 0xfffffffb), packet(2, 5)},
                                {{20, 0xfffffffb, 1, 2, 1, 0}}}),
    [](const ::testing::TestParamInfo<BatchCase>& param) {
        std::string name = param.param.what;
        // GoogleTest accepts no spaces in parameter names, so they become underscores; the
        // descriptions must therefore stay distinct.
        for (char& c : name)
            if (c == ' ') c = '_';
        return name;
    });

TEST(BridgeBatch, AFullBlockIsSentAndTheNextStartsWhereItEnded) {
    // 80 bytes of samples: a block of 10 samples of 8 bytes is full.
    const auto blocks = blocks_of({packet(1, 0), packet(2, 10), packet(3, 20)}, 80);
    // Each packet brings 10 * 8 = 80 bytes and fills a block alone, although the three follow each
    // other without a gap.
    ASSERT_EQ(blocks.size(), 3u);
    EXPECT_EQ(le(blocks[1].data() + 8, 4), 10u);
    EXPECT_EQ(le(blocks[2].data() + 32, 4), 0u) << "a full block is no gap";
}

TEST(BridgeBatch, APacketTakesItsNumbersFromTheBlockNotFromTheBytesBeforeIt) {
    // Zeros before the samples: numbers read from behind the block's pointer would be 0.
    const std::vector<uint8_t> bytes(12 + 2 * 8, 0);
    const pelkqelta::SampleBlock block(pelkqelta::StreamId(0, 2), bytes.data() + 12, 2, 0xBEEF,
                                       0x89ABCDEFU);
    // The 7 and 500 are the connection and host time, which the block itself does not carry.
    const Packet p = packet_of(block, 7, 500);
    EXPECT_EQ(p.sequence, 0xBEEF);
    EXPECT_EQ(p.timestamp, 0x89ABCDEFU);
    EXPECT_EQ(p.connection, 7u);
    EXPECT_EQ(p.host_time_ns, 500);
    // The packet points at the block's samples without copying them, so they must outlive it.
    EXPECT_EQ(p.samples, block.data());
    EXPECT_EQ(p.count, 2u);
}

// A block with a zeroed header and one 8-byte sample. The argument is the count of earlier losses
// that it already carries.
std::vector<uint8_t> block_with(uint64_t dropped) {
    std::vector<uint8_t> block(kBlockHeaderBytes + 8, 0);
    write_dropped_samples(dropped, block.data());
    return block;
}

TEST(BridgeOutageBuffer, ADroppedBlocksCountGoesToTheNextBlockOfItsStream) {
    // Two streams (0 and 1), 100 samples per block, blocks 1 s apart, 2.5 s kept.
    OutageBuffer buffer(2'500'000'000, 2);
    const std::vector<uint8_t> none = block_with(0);
    for (int second = 0; second < 6; ++second) {
        // Even seconds go to stream 0 and odd ones to stream 1. When the block of second 5
        // arrives, anything older than 2.5 s has to go.
        buffer.hold(static_cast<std::size_t>(second % 2), none.data(), none.size(),
                    int64_t{second} * 1'000'000'000, 100);
    }
    // Held: the blocks of seconds 3 (stream 1), 4 (stream 0), 5 (stream 1); dropped: 0, 1, 2.
    ASSERT_EQ(buffer.size(), 3u);
    EXPECT_EQ(buffer.dropped_total(), 300u);
    EXPECT_EQ(buffer.dropped_total(0), 200u);
    EXPECT_EQ(buffer.dropped_total(1), 100u);
    const uint64_t counts[] = {100, 200, 0}; // stream 1 lost second 1; stream 0 seconds 0 and 2
    for (uint64_t count : counts) {
        // Counts are handed on. Dropping second 0 puts 100 on the block of second 2; when that is
        // dropped too, its own 100 and the carried 100 reach second 4 as 200.
        EXPECT_EQ(le(buffer.front().bytes.data() + kDroppedSamplesOffset, 8), count);
        buffer.pop_front();
    }
    // Nothing is left to take, since the held blocks already carried the losses.
    EXPECT_EQ(buffer.take_dropped(0), 0u);
    EXPECT_EQ(buffer.take_dropped(1), 0u);
}

TEST(BridgeOutageBuffer, WithNoBlockOfTheStreamLeftTheCountWaitsForTheNextOneMade) {
    OutageBuffer buffer(0, 1);
    const std::vector<uint8_t> carrying = block_with(7);
    buffer.hold(0, carrying.data(), carrying.size(), 0, 100);
    EXPECT_TRUE(buffer.empty()) << "a span of 0 keeps nothing";
    // 100 samples of its own plus the 7 in its header. No other block is held to receive them, so
    // the buffer keeps the sum.
    EXPECT_EQ(buffer.take_dropped(0), 107u) << "the block's samples and the count it carried";
    // Taking the count clears it, so the same loss is not reported twice.
    EXPECT_EQ(buffer.take_dropped(0), 0u);
}

} // namespace
} // namespace pelkqelta::bridge
