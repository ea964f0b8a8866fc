// The CRC-5 routines and the request header built from them.
#include "link/crc5.h"
#include "link/frame_format.h"

#include <array>
#include <cstring>
#include <gtest/gtest.h>
#include <vector>

using namespace pelkqelta;

namespace {

// Compares the CRC-5 routines with fixed values, with a bit-at-a-time computation written out here
// and with one another, then checks the request headers that carry the result. The remainder
// appears in two scales: the bitwise code keeps it in the low five bits, while the table and
// crc5_update hold it shifted left by three, with the low three bits clear. crc5_finalize turns
// that register into the value from 0 to 31 that a header stores.
const uint8_t* text(const char* s) {
    return reinterpret_cast<const uint8_t*>(s);
}

} // namespace

// Three routes must meet: crc5_of, crc5_of_bytewise, and crc5_update followed by crc5_finalize.
// Empty input gives 0 because the start value and the final inversion cancel: 0x1F ^ 0x1F = 0.
TEST(Crc5, CheckValuesOfKnownInputs) {
    struct Case {
        const char* input;
        uint8_t check;
    };
    // "123456789" is the published check input of CRC-5/USB.
    for (const Case& c : {Case{"123456789", 0x19}, Case{"", 0x00}}) {
        const size_t n = std::strlen(c.input);
        EXPECT_EQ(crc5_of(text(c.input), n), c.check) << '"' << c.input << '"';
        EXPECT_EQ(crc5_of_bytewise(text(c.input), n), c.check) << '"' << c.input << '"';
        EXPECT_EQ(crc5_finalize(crc5_update(kCrc5Start, text(c.input), n)), c.check);
    }
}

TEST(Crc5, AgreesWithABitwiseComputation) {
    // The CRC computed one bit at a time, straight from its definition.
    const auto bitwise = [](const std::vector<uint8_t>& data) {
        unsigned crc = 0x1F;
        for (const uint8_t byte : data) {
            // The whole byte goes in at once although the remainder has five bits; the eight
            // shifts below push it out at the low end, so crc is under 32 again before the next
            // byte.
            crc ^= byte;
            for (int bit = 0; bit < 8; ++bit)
                crc = (crc & 1U) != 0 ? (crc >> 1) ^ 0x14U : crc >> 1;
        }
        return static_cast<uint8_t>(crc ^ 0x1F);
    };
    std::vector<uint8_t> data;
    uint32_t state = 12345;
    // The check comes before the push, so the first round covers the empty buffer and the last one
    // 63 bytes. The generator wraps modulo 2^32 and gives the same bytes on each run, starting
    // with 0xDC.
    for (size_t length = 0; length < 64; ++length) {
        ASSERT_EQ(crc5_of(data.data(), data.size()), bitwise(data)) << "length " << length;
        ASSERT_EQ(crc5_of_bytewise(data.data(), data.size()), bitwise(data));
        state = state * 1103515245U + 12345U;
        data.push_back(static_cast<uint8_t>(state >> 16));
    }
    // One-byte inputs take the start register through all 256 byte values, which the generated
    // data above need not contain.
    for (unsigned byte = 0; byte < 256; ++byte) {
        const std::vector<uint8_t> one = {static_cast<uint8_t>(byte)};
        EXPECT_EQ(crc5_of(one.data(), 1), bitwise(one)) << "byte " << byte;
    }
}

// Entry 0x80 by hand: seven shifts bring the bit down to 1, the eighth gives 0x14, and 0x14 << 3
// is 0xA0.
TEST(Crc5, TableEntriesAndLowBitsClear) {
    EXPECT_EQ(kCrc5Table[0x00], 0x00);
    EXPECT_EQ(kCrc5Table[0x01], 0x70);
    EXPECT_EQ(kCrc5Table[0x02], 0xE0);
    EXPECT_EQ(kCrc5Table[0x03], 0x90);
    EXPECT_EQ(kCrc5Table[0x80], 0xA0);
    EXPECT_EQ(kCrc5Table[0xFF], 0x28);
    for (unsigned i = 0; i < 256; ++i) {
        // Bit-at-a-time remainder of the byte, as the table is defined.
        unsigned r = i;
        for (int bit = 0; bit < 8; ++bit)
            r = (r & 1U) != 0 ? (r >> 1) ^ 0x14U : r >> 1;
        // After eight steps r is at most 31, so r << 3 still fits the byte and leaves its low
        // three bits clear.
        EXPECT_EQ(kCrc5Table[i], r << 3) << "entry " << i;
        EXPECT_EQ(kCrc5Table[i] & 0x07, 0) << "entry " << i;
    }
}

TEST(Crc5, UpdateOverSplitBuffersEqualsOnePass) {
    std::vector<uint8_t> data(300);
    for (size_t i = 0; i < data.size(); ++i)
        data[i] = static_cast<uint8_t>(i * 37 + 11);
    const uint8_t whole = crc5_update(kCrc5Start, data.data(), data.size());
    // Cuts at 0 and at 300 leave one side empty, so an update over no bytes must hand the register
    // on unchanged. The intermediate value is passed on without crc5_finalize, which belongs after
    // the last piece only.
    for (size_t cut = 0; cut <= data.size(); ++cut) {
        const uint8_t first = crc5_update(kCrc5Start, data.data(), cut);
        ASSERT_EQ(crc5_update(first, data.data() + cut, data.size() - cut), whole) << cut;
    }
    EXPECT_EQ(crc5_of_bytewise(data.data(), data.size()), crc5_finalize(whole));
}

TEST(Crc5, UpdateOfNothingClearsTheLowBits) {
    // With a length of 0 the pointer is null and must not be read. The register is still masked:
    // 0xFF becomes 0xF8.
    EXPECT_EQ(crc5_update(0xFF, nullptr, 0), 0xF8);
    EXPECT_EQ(crc5_update(0x07, nullptr, 0), 0x00);
    for (unsigned reg = 0; reg < 256; ++reg)
        EXPECT_LE(crc5_finalize(static_cast<uint8_t>(reg)), 31);
}

TEST(Crc5, ReflectBits) {
    struct Case {
        uint8_t value;
        int width;
        uint8_t reflected;
    };
    // Only the low `width` bits take part, and higher ones are dropped: 0xE1 at width 4 is 0001,
    // which reverses to 1000, or 0x08.
    for (const Case& c :
         {Case{0x01, 1, 0x01}, Case{0x01, 5, 0x10}, Case{0x05, 5, 0x14}, Case{0x14, 5, 0x05},
          Case{0x01, 8, 0x80}, Case{0xF0, 8, 0x0F}, Case{0x96, 8, 0x69}, Case{0x03, 3, 0x06},
          Case{0xFF, 4, 0x0F}, Case{0xE1, 4, 0x08}}) {
        EXPECT_EQ(reflect_bits(c.value, c.width), c.reflected)
            << int(c.value) << " width " << c.width;
    }
}

TEST(FrameFormat, RequestHeadersAdvanceTheSequenceModulo128) {
    struct Case {
        uint8_t sequence;
        uint8_t code;
        std::vector<uint8_t> payload;
        std::array<uint8_t, 7> header;
        uint8_t next;
    };
    // Bytes 4 and 5 hold the frame length, high byte first, as 7 plus the payload size; byte 6 is
    // the check value. The two 0x14 rows differ in the payload alone, and their check values 0x06
    // and 0x08 show that it is covered.
    const Case cases[] = {
        {0, 0xD7, {}, {0xAA, 0x01, 0x00, 0xD7, 0x00, 0x07, 0x0B}, 1},
        {1, 0xD7, {}, {0xAA, 0x01, 0x01, 0xD7, 0x00, 0x07, 0x0C}, 2},
        {127, 0xCA, {}, {0xAA, 0x01, 0x7F, 0xCA, 0x00, 0x07, 0x0D}, 0},
        {5, 0x14, {0x01}, {0xAA, 0x01, 0x05, 0x14, 0x00, 0x08, 0x06}, 6},
        {5, 0x14, {0x00}, {0xAA, 0x01, 0x05, 0x14, 0x00, 0x08, 0x08}, 6},
        {0, 0x01, {}, {0xAA, 0x01, 0x00, 0x01, 0x00, 0x07, 0x1B}, 1},
        {0, 0xF4, {}, {0xAA, 0x01, 0x00, 0xF4, 0x00, 0x07, 0x0E}, 1},
    };
    for (const Case& c : cases) {
        std::array<uint8_t, 7> header{};
        uint8_t sequence = c.sequence;
        build_request_header(header.data(), sequence, c.code, c.payload.data(), c.payload.size());
        EXPECT_EQ(header, c.header) << "code " << int(c.code) << " sequence " << int(c.sequence);
        // build_request_header advances the caller's sequence itself, so 127 comes back as 0.
        EXPECT_EQ(sequence, c.next);
    }
}

TEST(FrameFormat, LargestPayloadGivesLengthFFFF) {
    const std::vector<uint8_t> payload(kMaxPayloadSize, 0x5A);
    uint8_t header[7];
    uint8_t sequence = 0;
    build_request_header(header, sequence, 0x02, payload.data(), payload.size());
    EXPECT_EQ(header[4], 0xFF);
    EXPECT_EQ(header[5], 0xFF);
    // Byte 6 is left at zero: the check value is computed over the whole frame with its own place
    // counted as 0x00.
    std::vector<uint8_t> joined(7 + payload.size());
    std::memcpy(joined.data(), header, 6);
    std::memcpy(joined.data() + 7, payload.data(), payload.size());
    EXPECT_EQ(header[6], crc5_of(joined.data(), joined.size()));
}

TEST(FrameFormat, AcknowledgementNeedsFirstPayloadByte06) {
    struct Case {
        std::vector<uint8_t> frame;
        bool accepted;
    };
    // The payload starts at index 7, so the 7-byte frame has no byte to test and is refused. Bytes
    // after the 0x06 do not matter.
    const Case cases[] = {
        {{0x55, 0x10, 0x00, 0x14, 0x00, 0x08, 0x00, 0x06}, true},
        {{0x55, 0x10, 0x00, 0x14, 0x00, 0x0A, 0x00, 0x06, 0x00, 0x00}, true},
        {{0x55, 0x10, 0x00, 0x14, 0x00, 0x08, 0x00, 0x15}, false},
        {{0x55, 0x10, 0x00, 0x14, 0x00, 0x07, 0x00}, false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(is_acknowledgement(c.frame.data(), static_cast<int32_t>(c.frame.size())),
                  c.accepted)
            << "length " << c.frame.size();
    }
}
