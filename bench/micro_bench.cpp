// Micro benchmarks: the receive state machine over sample streams, the CRC-5 of a frame, and the
// encoding and decoding of every message.
#include "api/tavro_client.h"
#include "bench_messages.h"
#include "bench_streams.h"
#include "link/crc5.h"

#include <benchmark/benchmark.h>
#include <cstdlib>
#include <memory>
#include <pb_decode.h>
#include <pb_encode.h>
#include <sys/socket.h>
#include <unistd.h>

using namespace pelkqelta::bench;
using namespace pelkqelta;

namespace {

constexpr size_t kChunkSize = 65536;

void count_samples(void* user_data, const uint8_t*, uint32_t count) {
    *static_cast<uint64_t*>(user_data) += count;
}

// A client over a socket pair; feed is driven directly, so nothing is ever sent on the pair.
struct PairedClient {
    PairedClient() {
        int ends[2];
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) std::abort();
        client = std::make_unique<TavroClient>(ends[0]);
        peer = ends[1];
    }
    ~PairedClient() { ::close(peer); }
    PairedClient(const PairedClient&) = delete;
    PairedClient& operator=(const PairedClient&) = delete;

    std::unique_ptr<TavroClient> client;
    int peer = -1;
};

// range(0): RTP packet size; range(1): 1 when the stream has a callback, 0 when its packets are
// routed to no one. The stream, about 8 MiB, is fed in 64 KiB chunks that split frames wherever
// they fall, as receives do.
void BM_Feed(benchmark::State& state) {
    const auto packet_size = static_cast<size_t>(state.range(0));
    const bool registered = state.range(1) != 0;
    size_t frames = 0;
    const Bytes stream = sample_block(packet_size, 8U << 20, &frames);
    PairedClient paired;
    uint64_t samples = 0;
    if (registered) {
        paired.client->set_sample_callback(kStreamKind, kStreamIndex, count_samples, &samples);
    }
    for (auto _ : state) {
        for (size_t at = 0; at < stream.size(); at += kChunkSize) {
            const size_t chunk = std::min(kChunkSize, stream.size() - at);
            if (!paired.client->channel.feed(stream.data() + at, static_cast<int32_t>(chunk))) {
                state.SkipWithError("feed failed");
                return;
            }
        }
    }
    const auto passes = static_cast<uint64_t>(state.iterations());
    if (registered && samples != passes * frames * samples_per_packet(packet_size)) {
        state.SkipWithError("samples lost");
    }
    state.SetBytesProcessed(static_cast<int64_t>(passes * stream.size()));
    state.counters["frames/s"] =
        benchmark::Counter(static_cast<double>(passes * frames), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_Feed)
    ->ArgNames({"packet", "callback"})
    ->ArgsProduct({{32, 1400, 60000}, {1, 0}})
    ->Unit(benchmark::kMicrosecond);

// The check value of one frame: header with a zero check byte, then the payload.
void BM_Crc5Frame(benchmark::State& state) {
    const auto payload_size = static_cast<size_t>(state.range(0));
    Bytes payload(payload_size);
    for (size_t i = 0; i < payload_size; ++i)
        payload[i] = static_cast<uint8_t>(i * 13);
    uint8_t header[kHeaderSize] = {0x55, 0x10, 0, NOTE_SAMPLES, 0, 0, 0};
    for (auto _ : state) {
        benchmark::DoNotOptimize(header);
        uint8_t reg = crc5_update(kCrc5Start, header, kHeaderSize);
        reg = crc5_update(reg, payload.data(), payload.size());
        benchmark::DoNotOptimize(crc5_finalize(reg));
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                            static_cast<int64_t>(kHeaderSize + payload_size));
}
BENCHMARK(BM_Crc5Frame)->ArgName("payload")->Arg(32)->Arg(1400)->Arg(60000);

// qelta_poll on a quiet connection: its real time is the timeout (up to a millisecond more),
// and its CPU time shows whether it sleeps until the deadline has passed or spins through the
// last millisecond testing readiness.
void BM_QuietPoll(benchmark::State& state) {
    const PairedClient paired;
    const auto timeout = static_cast<int>(state.range(0));
    for (auto _ : state) {
        if (!qelta_poll(paired.client.get(), timeout)) state.SkipWithError("poll failed");
    }
}
BENCHMARK(BM_QuietPoll)->ArgName("timeout_ms")->Arg(0)->Arg(1)->Arg(10)->UseRealTime();

template <class Message>
void BM_Encode(benchmark::State& state, Message (*make)()) {
    const Message message = make();
    uint8_t buffer[1024];
    size_t written = 0;
    for (auto _ : state) {
        pb_ostream_t stream = pb_ostream_from_buffer(buffer, sizeof buffer);
        if (!pb_encode(&stream, Wire<Message>::fields, &message)) {
            state.SkipWithError("does not encode");
            return;
        }
        written = stream.bytes_written;
        benchmark::DoNotOptimize(buffer);
    }
    state.counters["bytes"] = static_cast<double>(written);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * written));
}

template <class Message>
void BM_Decode(benchmark::State& state, Message (*make)()) {
    const Message message = make();
    uint8_t buffer[1024];
    pb_ostream_t out = pb_ostream_from_buffer(buffer, sizeof buffer);
    if (!pb_encode(&out, Wire<Message>::fields, &message)) {
        state.SkipWithError("does not encode");
        return;
    }
    typename Wire<Message>::type decoded;
    for (auto _ : state) {
        std::memset(&decoded, 0, sizeof decoded);
        pb_istream_t in = pb_istream_from_buffer(buffer, out.bytes_written);
        if (!pb_decode(&in, Wire<Message>::fields, &decoded)) {
            state.SkipWithError("does not decode");
            return;
        }
        benchmark::DoNotOptimize(decoded);
    }
    // The decoded value must encode to the same bytes again.
    uint8_t again[1024];
    pb_ostream_t check = pb_ostream_from_buffer(again, sizeof again);
    if (!pb_encode(&check, Wire<Message>::fields, &decoded) ||
        check.bytes_written != out.bytes_written ||
        std::memcmp(again, buffer, out.bytes_written) != 0) {
        state.SkipWithError("decoded value differs");
    }
    state.counters["bytes"] = static_cast<double>(out.bytes_written);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * out.bytes_written));
}

SensorEntry first_sensor_entry() {
    return full_sensor_entry();
}

#define PELK_CODEC_BENCHMARKS(Type, make)                                                          \
    BENCHMARK_CAPTURE(BM_Encode, Type, make);                                                      \
    BENCHMARK_CAPTURE(BM_Decode, Type, make);
PELK_CODEC_BENCHMARKS(Config, full_config)
PELK_CODEC_BENCHMARKS(DspParameters, full_dsp_parameters)
PELK_CODEC_BENCHMARKS(FilterblockSettings, full_filterblock_settings)
PELK_CODEC_BENCHMARKS(ChannelSelection, full_channel_selection)
PELK_CODEC_BENCHMARKS(SensorControl, full_sensor_control)
PELK_CODEC_BENCHMARKS(LossStats, full_loss_stats)
PELK_CODEC_BENCHMARKS(SensorEntry, first_sensor_entry)
PELK_CODEC_BENCHMARKS(SensorInfo, full_sensor_info)
#undef PELK_CODEC_BENCHMARKS

} // namespace

BENCHMARK_MAIN();
