/*
 * Turns blocks of received samples into output on a stdio stream, either byte for byte or as one
 * CSV row per sample, and parses the text that names a stream. Constructing a writer in CSV form
 * already writes the header, so the stream must be ready by then; write() builds each row in the
 * shared line_ buffer. The first failure is latched: later writes do nothing and error_ keeps its
 * errno. Since stdio buffers, a failure may show up only in flush().
 */
#include "sample_writer.h"

#include "json_fields.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>

namespace pelkqelta::cli {

using namespace protocol;

StreamId parse_stream_id(const std::string& text) {
    // -1 marks a text that did not parse; a missing colon keeps it and ends in the KIND:INDEX
    // error.
    StreamId id{-1, -1};
    const auto colon = text.find(':');
    const char* end = text.data() + text.size();
    if (colon != std::string::npos) {
        const auto kind = std::from_chars(text.data(), text.data() + colon, id.kind);
        const auto index = std::from_chars(text.data() + colon + 1, end, id.index);
        // Both numbers must fill their half, so "1x:0" and "0:1:2" are refused. The ec tests are
        // needed as well: for ":1" the pointer already equals the colon's position, and a number
        // too big for int is still consumed to its end.
        if (kind.ptr != text.data() + colon || kind.ec != std::errc() || index.ptr != end ||
            index.ec != std::errc())
            id = {-1, -1};
    }
    if (id.kind < 0 || id.index < 0)
        throw InputError("--stream " + text + ": expected KIND:INDEX, for example 0:1");
    if (id.kind > 6)
        throw InputError("--stream " + text + ": kind " + std::to_string(id.kind) +
                         " is out of range (0..6)");
    if (id.index > 3)
        throw InputError("--stream " + text + ": index " + std::to_string(id.index) +
                         " is out of range (0..3)");
    return id;
}

uint32_t bytes_per_sample(int kind) {
    return kind == 1 ? 4 : kind == 4 ? 16 : 8;
}

SampleWriter::SampleWriter(std::FILE* out, SampleFormat format, WordFormat words,
                           const std::vector<StreamId>& streams)
    : out_(out), format_(format), words_(words) {
    if (format_ != SampleFormat::csv) return;
    uint32_t widest = 0;
    // The header fits the widest stream: kinds 1 and 4 together give w0 to w3, while rows of kind
    // 1 still carry a single word.
    for (const auto& stream : streams)
        widest = std::max(widest, bytes_per_sample(stream.kind) / 4);
    line_ = "kind,index,n";
    for (uint32_t word = 0; word < widest; ++word)
        line_ += ",w" + std::to_string(word);
    line_ += '\n';
    if (std::fwrite(line_.data(), 1, line_.size(), out_) != line_.size()) fail();
}

void SampleWriter::fail() {
    good_ = false;
    // Call this straight after the failing stdio call, before anything else can change errno.
    error_ = errno;
}

namespace {

// to_chars ignores the locale, so a decimal comma can never split a CSV field, and gives a float
// the shortest text that reads back as the same value.
void append_number(std::string& line, auto value) {
    char text[32];
    const auto result = std::to_chars(text, text + sizeof text, value);
    line.append(text, result.ptr);
}

} // namespace

void SampleWriter::write(const StreamId& stream, uint64_t first_number, const uint8_t* samples,
                         uint32_t count) {
    if (!good_) return;
    const uint32_t size = bytes_per_sample(stream.kind);
    if (format_ == SampleFormat::raw) {
        // Widened before multiplying, so that a large count cannot wrap at 32 bits.
        const std::size_t bytes = std::size_t{size} * count;
        if (std::fwrite(samples, 1, bytes, out_) != bytes) fail();
        return;
    }
    static const char digits[] = "0123456789abcdef";
    for (uint32_t i = 0; i < count; ++i) {
        const uint8_t* sample = samples + std::size_t{i} * size;
        line_.clear();
        append_number(line_, stream.kind);
        line_ += ',';
        append_number(line_, stream.index);
        line_ += ',';
        append_number(line_, first_number + i);
        for (uint32_t word = 0; word < size / 4; ++word) {
            const uint8_t* bytes = sample + 4 * word;
            // Assembling the word by shifts gives the same value on any host. Bytes 00 00 80 3f
            // become 0x3f800000, shown as 1 for f32, 1065353216 for i32 and 0000803f for hex,
            // which keeps the byte order of the input.
            const uint32_t bits = uint32_t{bytes[0]} | uint32_t{bytes[1]} << 8 |
                                  uint32_t{bytes[2]} << 16 | uint32_t{bytes[3]} << 24;
            line_ += ',';
            switch (words_) {
            case WordFormat::f32: {
                float value;
                std::memcpy(&value, &bits, sizeof value);
                append_number(line_, value);
                break;
            }
            case WordFormat::i32:
                append_number(line_, static_cast<int32_t>(bits));
                break;
            case WordFormat::hex:
                for (int shift = 0; shift < 32; shift += 8) {
                    line_ += digits[(bits >> (shift + 4)) & 15];
                    line_ += digits[(bits >> shift) & 15];
                }
                break;
            }
        }
        line_ += '\n';
        if (std::fwrite(line_.data(), 1, line_.size(), out_) != line_.size()) {
            fail();
            return;
        }
    }
}

bool SampleWriter::flush() {
    if (good_ && std::fflush(out_) != 0) fail();
    return good_;
}

} // namespace pelkqelta::cli
