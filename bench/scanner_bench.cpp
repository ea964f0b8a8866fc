// The cost of resynchronising over hostile bytes: the simulator's request parser and the held-
// bytes scan of the replay loader, over headers six bytes apart that claim long frames with
// wrong check values, against random bytes. Each should run at about the same bytes per second.
#include "frame_scanner.h"
#include "request_parser.h"

#include <benchmark/benchmark.h>
#include <cstdint>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;
constexpr size_t kInputSize = size_t{1} << 20;
constexpr size_t kReceiveSize = 65536;

Bytes repeated_header(uint8_t start0, uint8_t start1, uint16_t claimed, size_t size) {
    const uint8_t header[6] = {start0,
                               start1,
                               0x00,
                               0x02,
                               static_cast<uint8_t>(claimed >> 8),
                               static_cast<uint8_t>(claimed)};
    Bytes bytes;
    while (bytes.size() < size)
        bytes.insert(bytes.end(), header, header + sizeof header);
    return bytes;
}

Bytes random_bytes(size_t size) {
    Bytes bytes(size);
    uint32_t state = 2463534242U;
    for (uint8_t& byte : bytes) {
        state ^= state << 13;
        state ^= state >> 17;
        state ^= state << 5;
        byte = static_cast<uint8_t>(state);
    }
    return bytes;
}

struct Discard final : pelkqelta::protocol::RequestSink {
    size_t events = 0;
    bool request(const pelkqelta::protocol::RequestFrame&) override {
        ++events;
        return true;
    }
    void bad_input(const pelkqelta::protocol::BadInput&) override { ++events; }
};

// The simulator's parser with its own rules (requests up to 1024 bytes, check values checked),
// fed in receive-sized pieces.
void parse_requests(benchmark::State& state, const Bytes& input) {
    Discard sink;
    for (auto _ : state) {
        pelkqelta::protocol::RequestParser parser(pelkqelta::protocol::ParserRules{1024, true});
        for (size_t at = 0; at < input.size(); at += kReceiveSize)
            parser.feed(input.data() + at, std::min(kReceiveSize, input.size() - at), sink);
        parser.report_skipped(sink);
    }
    benchmark::DoNotOptimize(sink.events);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * input.size()));
}

void BM_RequestParserHeadersClaimingLongest(benchmark::State& state) {
    parse_requests(state, repeated_header(0xAA, 0x01, 1024, kInputSize));
}
BENCHMARK(BM_RequestParserHeadersClaimingLongest)->Unit(benchmark::kMillisecond);

void BM_RequestParserRandomBytes(benchmark::State& state) {
    parse_requests(state, random_bytes(kInputSize));
}
BENCHMARK(BM_RequestParserRandomBytes)->Unit(benchmark::kMillisecond);

// The replay loader's scan of a whole recorded stream of hub frames: every position judged,
// check values from one index over the stream (or, for comparison, frame by frame).
void scan_held(benchmark::State& state, const Bytes& input, bool indexed) {
    const auto rules = pelkqelta::protocol::hub_rules(pelkqelta::protocol::Check::reject);
    size_t found = 0;
    for (auto _ : state) {
        pelkqelta::protocol::CheckIndex index(input.size());
        for (size_t at = 0; at < input.size();) {
            const auto s =
                indexed
                    ? pelkqelta::protocol::scan_front(input.data(), at, input.size() - at, rules,
                                                      index)
                    : pelkqelta::protocol::scan_front(input.data() + at, input.size() - at, rules);
            found += s.found == pelkqelta::protocol::Found::frame ? 1 : 0;
            at += s.consumed != 0 ? s.consumed : 2; // past a frame cut off at the end
        }
    }
    benchmark::DoNotOptimize(found);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * input.size()));
}

void BM_HeldScanHeadersClaimingLongest(benchmark::State& state) {
    scan_held(state, repeated_header(0x55, 0x10, 0xFFFF, static_cast<size_t>(state.range(0))),
              state.range(1) != 0);
}
// Frame by frame only over 128 KB: over a megabyte it takes tens of seconds.
BENCHMARK(BM_HeldScanHeadersClaimingLongest)
    ->ArgNames({"bytes", "indexed"})
    ->Args({int64_t{1} << 20, 1})
    ->Args({int64_t{1} << 17, 1})
    ->Args({int64_t{1} << 17, 0})
    ->Unit(benchmark::kMillisecond);

void BM_HeldScanRandomBytes(benchmark::State& state) {
    scan_held(state, random_bytes(kInputSize), true);
}
BENCHMARK(BM_HeldScanRandomBytes)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
