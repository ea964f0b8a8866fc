// Writes received samples as CSV rows or as the raw bytes they arrived in.
#ifndef QELTA_CLI_SAMPLE_WRITER_H
#define QELTA_CLI_SAMPLE_WRITER_H

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace pelkqelta::cli {

enum class SampleFormat { csv, raw };
// How CSV shows each 4-byte word of a sample (taken in little-endian order, the hub's).
enum class WordFormat { f32, i32, hex };

struct StreamId {
    int kind;
    int index;
};

// Parses "KIND:INDEX" (kind 0..6, index 0..3); throws InputError naming the text otherwise.
StreamId parse_stream_id(const std::string& text);

// Bytes of one sample of a stream kind: 4 for kind 1, 16 for kind 4, 8 for the others.
uint32_t bytes_per_sample(int kind);

class SampleWriter {
  public:
    // `streams` fixes the CSV header's width; the writer does not own `out`.
    SampleWriter(std::FILE* out, SampleFormat format, WordFormat words,
                 const std::vector<StreamId>& streams);

    // CSV: one row per sample, "kind,index,n,word0,...", n counting the stream's samples from 0.
    // Raw: the sample bytes as they are.
    void write(const StreamId& stream, uint64_t first_number, const uint8_t* samples,
               uint32_t count);
    // False once a write has failed; error() is then the errno value of the failure.
    bool good() const { return good_; }
    int error() const { return error_; }
    bool flush();

  private:
    std::FILE* out_;
    SampleFormat format_;
    WordFormat words_;
    bool good_ = true;
    int error_ = 0;
    void fail();
    std::string line_;
};

} // namespace pelkqelta::cli

#endif
