#include "stream_command.h"

#include "qelta_session.h"
#include "sample_writer.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <memory>
#include <unistd.h>

namespace qelta_cli {

namespace {

volatile std::sig_atomic_t interrupted = 0;

extern "C" void on_interrupt(int) {
    interrupted = 1;
}

struct StreamState {
    StreamId id;
    SampleWriter* writer;
    uint64_t limit;   // samples to write; 0 means no limit
    uint64_t written; // samples written so far
    uint64_t packets;
    const bool* open; // false once receiving has ended: later packets are not written
};

extern "C" void on_samples(void* user_data, const uint8_t* samples, uint32_t count) {
    auto& state = *static_cast<StreamState*>(user_data);
    if (!*state.open) return;
    ++state.packets;
    uint64_t take = count;
    if (state.limit != 0)
        take = std::min<uint64_t>(take, state.limit - std::min(state.limit, state.written));
    if (take == 0) return;
    state.writer->write(state.id, state.written, samples, static_cast<uint32_t>(take));
    state.written += take;
}

using Clock = std::chrono::steady_clock;

class Progress {
  public:
    Progress() : shown_(isatty(STDERR_FILENO) == 1) {}
    void update(double elapsed, uint64_t samples, uint64_t packets, bool last) {
        if (!shown_ || (!last && elapsed - last_shown_ < 0.25)) return;
        last_shown_ = elapsed;
        const double rate = elapsed > 0 ? static_cast<double>(samples) / elapsed : 0;
        std::fprintf(stderr, "\r%llu samples  %.0f samples/s  %llu packets  %.1f s\033[K%s",
                     static_cast<unsigned long long>(samples), rate,
                     static_cast<unsigned long long>(packets), elapsed, last ? "\n" : "");
    }

  private:
    bool shown_;
    double last_shown_ = -1;
};

} // namespace

int run_stream(const StreamOptions& options) {
    // Everything that can be refused is checked before connecting.
    std::vector<StreamId> ids;
    for (const auto& text : options.streams) {
        const StreamId id = parse_stream_id(text);
        for (const auto& other : ids)
            if (other.kind == id.kind && other.index == id.index)
                throw InputError("--stream " + text + ": given twice");
        ids.push_back(id);
    }
    const auto format = options.format == "raw" ? SampleFormat::raw : SampleFormat::csv;
    if (format == SampleFormat::raw && ids.size() != 1)
        throw InputError("--format raw: takes exactly one --stream, since raw bytes carry no "
                         "stream names");
    const auto words = options.words == "i32"   ? WordFormat::i32
                       : options.words == "hex" ? WordFormat::hex
                                                : WordFormat::f32;
    const double seconds = options.seconds == 0 && options.samples == 0 ? 5.0 : options.seconds;

    std::unique_ptr<std::FILE, int (*)(std::FILE*)> file(nullptr, std::fclose);
    std::FILE* out = stdout;
    if (options.output != "-") {
        file.reset(std::fopen(options.output.c_str(), format == SampleFormat::raw ? "wb" : "w"));
        if (!file) throw InputError("--output " + options.output + ": " + std::strerror(errno));
        out = file.get();
    }
    std::signal(SIGPIPE, SIG_IGN);
    SampleWriter writer(out, format, words, ids);

    Session session(options.host);
    bool open = true;
    std::vector<StreamState> states;
    states.reserve(ids.size());
    for (const auto& id : ids) {
        states.push_back({id, &writer, options.samples, 0, 0, &open});
        check(qelta_set_sample_callback(session.handle(), id.kind, id.index, on_samples,
                                        &states.back()),
              "register stream " + std::to_string(id.kind) + ":" + std::to_string(id.index));
    }

    interrupted = 0;
    std::signal(SIGINT, on_interrupt);
    std::signal(SIGTERM, on_interrupt);
    check(qelta_start_stop_stream(session.handle(), 1), "start streaming");

    Progress progress;
    const auto start = Clock::now();
    const auto totals = [&states](uint64_t& samples, uint64_t& packets) {
        samples = packets = 0;
        for (const auto& state : states) {
            samples += state.written;
            packets += state.packets;
        }
    };
    const auto all_complete = [&] {
        return options.samples != 0 &&
               std::all_of(states.begin(), states.end(),
                           [&](const StreamState& s) { return s.written >= options.samples; });
    };
    double elapsed = 0;
    uint64_t samples = 0, packets = 0;
    while (!interrupted && writer.good() && !all_complete()) {
        elapsed = std::chrono::duration<double>(Clock::now() - start).count();
        if (seconds > 0 && elapsed >= seconds) break;
        int wait_ms = 100;
        if (seconds > 0)
            wait_ms = std::clamp(static_cast<int>((seconds - elapsed) * 1000) + 1, 1, 100);
        check(qelta_poll(session.handle(), wait_ms), "receive samples");
        totals(samples, packets);
        progress.update(std::chrono::duration<double>(Clock::now() - start).count(), samples,
                        packets, false);
    }
    open = false;
    elapsed = std::chrono::duration<double>(Clock::now() - start).count();
    totals(samples, packets);
    progress.update(elapsed, samples, packets, true);
    const bool written = writer.flush();
    std::signal(SIGINT, SIG_DFL);
    std::signal(SIGTERM, SIG_DFL);

    check(qelta_start_stop_stream(session.handle(), 0), "stop streaming");
    for (const auto& id : ids)
        qelta_clear_sample_callback(session.handle(), id.kind, id.index);

    // A reader that went away (`qelta stream | head`) ends the output, which is no failure.
    if (!written && writer.error() != EPIPE) {
        std::fprintf(stderr, "qelta: write samples: %s\n", std::strerror(writer.error()));
        return 1;
    }
    if (options.samples != 0 && !all_complete() && !interrupted && written) {
        for (const auto& state : states)
            if (state.written < options.samples)
                std::fprintf(stderr, "qelta: stream %d:%d: %llu of %llu samples within %.1f s\n",
                             state.id.kind, state.id.index,
                             static_cast<unsigned long long>(state.written),
                             static_cast<unsigned long long>(options.samples), seconds);
        return 1;
    }
    return interrupted ? 130 : 0;
}

} // namespace qelta_cli
