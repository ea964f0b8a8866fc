// Sample output: CSV rows per sample with the words decoded, raw bytes unchanged, and the
// KIND:INDEX names of streams.
#include "json_fields.h"
#include "sample_writer.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <gtest/gtest.h>
#include <string>
#include <vector>

using namespace pelkqelta::cli;
using namespace pelkqelta::protocol;

namespace {

// Collects what a SampleWriter writes.
class Capture {
  public:
    // The C library allocates the buffer and keeps data_ and size_ pointing at it, so a Capture
    // must stay where it is. The tests declare it before the writer, so it outlives the writer.
    Capture() : file_(open_memstream(&data_, &size_)) {}
    ~Capture() {
        // Closing comes first because it may still write to the buffer; the buffer then belongs to
        // the caller and is released with free.
        if (file_ != nullptr) std::fclose(file_);
        std::free(data_);
    }
    std::FILE* file() { return file_; }
    std::string text() {
        // data_ and size_ are only up to date after a flush or close.
        std::fflush(file_);
        return std::string(data_, size_);
    }

  private:
    // These two must be declared before file_: members are initialised in this order, and their
    // initial values would otherwise overwrite what open_memstream stored.
    char* data_ = nullptr;
    size_t size_ = 0;
    std::FILE* file_;
};

// Shifting fixes the byte order whatever the machine: 0.5f is 0x3f000000 and becomes 00 00 00 3f.
std::vector<uint8_t> little_endian_floats(std::initializer_list<float> values) {
    std::vector<uint8_t> bytes;
    for (float value : values) {
        uint32_t bits;
        std::memcpy(&bits, &value, sizeof bits);
        for (int shift = 0; shift < 32; shift += 8)
            bytes.push_back(static_cast<uint8_t>(bits >> shift));
    }
    return bytes;
}

} // namespace

// The header has as many word columns as the widest stream, four for kind 4, and narrower rows are
// not padded. The second argument of write is the number of its first sample, so two samples from
// 0 are followed by one at 2.
TEST(SampleWriter, CsvHasOneRowPerSampleNumberedAcrossPackets) {
    Capture out;
    const std::vector<StreamId> streams{{1, 0}, {4, 3}};
    SampleWriter writer(out.file(), SampleFormat::csv, WordFormat::f32, streams);
    const auto narrow = little_endian_floats({0.5f, -1.25f});
    writer.write({1, 0}, 0, narrow.data(), 2);
    const auto wide = little_endian_floats({1, 2, 3, 4});
    writer.write({4, 3}, 0, wide.data(), 1);
    writer.write({1, 0}, 2, narrow.data(), 1);
    ASSERT_TRUE(writer.flush());
    EXPECT_EQ("kind,index,n,w0,w1,w2,w3\n"
              "1,0,0,0.5\n"
              "1,0,1,-1.25\n"
              "4,3,0,1,2,3,4\n"
              "1,0,2,0.5\n",
              out.text());
}

TEST(SampleWriter, CsvWordsAsSignedIntegersOrHexBytes) {
    const uint8_t sample[8] = {0xff, 0xff, 0xff, 0xff, 0x01, 0x02, 0x03, 0x04};
    Capture ints;
    SampleWriter int_writer(ints.file(), SampleFormat::csv, WordFormat::i32, {{0, 1}});
    int_writer.write({0, 1}, 7, sample, 1);
    // The second word is 01 02 03 04 read as little-endian, 0x04030201 or 67305985. Hex output
    // below keeps the bytes in their stored order.
    EXPECT_EQ("kind,index,n,w0,w1\n0,1,7,-1,67305985\n", ints.text());

    Capture hex;
    SampleWriter hex_writer(hex.file(), SampleFormat::csv, WordFormat::hex, {{0, 1}});
    hex_writer.write({0, 1}, 0, sample, 1);
    EXPECT_EQ("kind,index,n,w0,w1\n0,1,0,ffffffff,01020304\n", hex.text());
}

TEST(SampleWriter, RawWritesTheSampleBytesOnly) {
    Capture out;
    SampleWriter writer(out.file(), SampleFormat::raw, WordFormat::f32, {{2, 0}});
    uint8_t bytes[24];
    for (int i = 0; i < 24; ++i)
        bytes[i] = static_cast<uint8_t>(i);
    writer.write({2, 0}, 0, bytes, 3);
    ASSERT_TRUE(writer.flush());
    // The length is given because the first byte is zero and would end a C string.
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(bytes), 24), out.text());
}

TEST(SampleWriter, StreamNames) {
    EXPECT_EQ(4u, bytes_per_sample(1));
    EXPECT_EQ(16u, bytes_per_sample(4));
    for (int kind : {0, 2, 3, 5, 6})
        EXPECT_EQ(8u, bytes_per_sample(kind));

    const StreamId id = parse_stream_id("6:3");
    EXPECT_EQ(6, id.kind);
    EXPECT_EQ(3, id.index);
    // Numbers outside the range get a message with the limits; a text of another form, "-1:0"
    // included, gets the one with the example.
    const std::pair<const char*, const char*> refused[] = {
        {"7:0", "--stream 7:0: kind 7 is out of range (0..6)"},
        {"0:4", "--stream 0:4: index 4 is out of range (0..3)"},
        {"1", "--stream 1: expected KIND:INDEX, for example 0:1"},
        {"1:x", "--stream 1:x: expected KIND:INDEX, for example 0:1"},
        {"-1:0", "--stream -1:0: expected KIND:INDEX, for example 0:1"},
        {"1:2:3", "--stream 1:2:3: expected KIND:INDEX, for example 0:1"},
    };
    for (const auto& [text, expected] : refused) {
        try {
            parse_stream_id(text);
            ADD_FAILURE() << text << " accepted";
        } catch (const InputError& error) {
            EXPECT_STREQ(expected, error.what());
        }
    }
}
