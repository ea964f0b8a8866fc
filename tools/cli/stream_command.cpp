#include "stream_command.h"

#include "qelta_session.h"
#include "sample_output.h"
#include "sample_writer.h"
#include "stop_signals.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <unistd.h>

namespace pelkqelta::cli {

using namespace protocol;

namespace {

// The library holds a pointer to each of these as callback user data, so they must not move while
// registered.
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
    // Counted before the limit is applied, so a packet whose samples are all dropped still shows
    // that the stream delivers.
    ++state.packets;
    uint64_t take = count;
    // With limit 100, written 90 and count 32, take becomes 10, and 0 for the next packet. The
    // inner min keeps the unsigned subtraction from wrapping.
    if (state.limit != 0)
        take = std::min<uint64_t>(take, state.limit - std::min(state.limit, state.written));
    if (take == 0) return;
    // Passing the running total as the first number lets each stream's rows count on from 0 across
    // packets.
    state.writer->write(state.id, state.written, samples, static_cast<uint32_t>(take));
    state.written += take;
}

using Clock = std::chrono::steady_clock;

class Progress {
  public:
    Progress() : shown_(isatty(STDERR_FILENO) == 1) {}
    void update(double elapsed, uint64_t samples, uint64_t packets, bool last) {
        // Redraws at most every 0.25 s, except for the last update. Starting last_shown_ at -1
        // lets the first one through even at elapsed 0.
        if (!shown_ || (!last && elapsed - last_shown_ < 0.25)) return;
        last_shown_ = elapsed;
        const double rate = elapsed > 0 ? static_cast<double>(samples) / elapsed : 0;
        // The carriage return redraws the same line and the escape sequence erases what a longer
        // previous text left behind; the last update adds a newline so that later messages start
        // on their own line.
        std::fprintf(stderr, "\r%llu samples  %.0f samples/s  %llu packets  %.1f s\033[K%s",
                     static_cast<unsigned long long>(samples), rate,
                     static_cast<unsigned long long>(packets), elapsed, last ? "\n" : "");
    }

  private:
    bool shown_;
    double last_shown_ = -1;
};

// A failed poll: the library's text, except that its "(unspecific)" is said in words when the
// hub closed the connection. That text also stands for a frame that could not be handled; a
// second pass that does not wait tells the two apart, since a closed connection fails again.
[[noreturn]] void fail_receiving(TavroClient* handle) {
    const std::string text = qelta_getlasterror();
    if (text == "(unspecific)" && !qelta_poll(handle, -1) &&
        std::string(qelta_getlasterror()) == "(unspecific)")
        throw LibraryError("receive samples: the hub closed the connection");
    throw LibraryError("receive samples: " + text);
}

std::string stream_name(const StreamId& id) {
    return std::to_string(id.kind) + ":" + std::to_string(id.index);
}

// A channel selection that enables exactly `ids`.
ChannelSelection selection_of(const std::vector<StreamId>& ids) {
    ChannelSelection selection;
    std::memset(&selection, 0, sizeof selection);
    for (const auto& id : ids) {
        // No bounds check here: run_stream() has already refused more ids than the array holds.
        ChannelEntry& entry = selection.entries[selection.entries_count++];
        // With four indexes per kind, each stream gets its own number: 2:3 gives 11, and the
        // largest, 6:3, gives 27.
        entry.f1 = static_cast<uint8_t>(id.kind * 4 + id.index);
        entry.f2 = true;
    }
    return selection;
}

// What went missing, on standard error: streams that delivered nothing (with the likely cause)
// and, for --samples, streams that fell short of the count.
void report_missing(const std::vector<StreamState>& states, const StreamOptions& options,
                    double seconds, double elapsed, bool stopped_early) {
    for (const auto& state : states) {
        const std::string name = stream_name(state.id);
        if (state.packets == 0) {
            if (options.select)
                std::fprintf(stderr,
                             "qelta: stream %s: nothing arrived within %.1f s, although --select "
                             "enabled it in the hub's channel selection\n",
                             name.c_str(), elapsed);
            else
                std::fprintf(stderr,
                             "qelta: stream %s: nothing arrived within %.1f s; the hub sends only "
                             "the streams its channel selection enables (set it with 'qelta "
                             "channels set', or add --select)\n",
                             name.c_str(), elapsed);
        } else if (options.samples != 0 && state.written < options.samples && !stopped_early) {
            // Getting here means that time ran out: a signal is excluded by the condition, and a
            // write error returns before this report.
            std::fprintf(stderr, "qelta: stream %s: %llu of %llu samples within %.1f s%s\n",
                         name.c_str(), static_cast<unsigned long long>(state.written),
                         static_cast<unsigned long long>(options.samples), seconds,
                         options.seconds > 0
                             ? ""
                             : " (the default time limit of --samples; raise it with --seconds)");
        }
    }
}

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
    if (options.select && ids.size() > std::size(ChannelSelection{}.entries))
        throw InputError("--select: the channel selection holds at most " +
                         std::to_string(std::size(ChannelSelection{}.entries)) + " streams, not " +
                         std::to_string(ids.size()));
    const auto format = options.format == "raw" ? SampleFormat::raw : SampleFormat::csv;
    if (format == SampleFormat::raw && ids.size() != 1)
        throw InputError("--format raw: takes exactly one --stream, since raw bytes carry no "
                         "stream names");
    const auto words = options.words == "i32"   ? WordFormat::i32
                       : options.words == "hex" ? WordFormat::hex
                                                : WordFormat::f32;
    const double seconds = options.seconds > 0   ? options.seconds
                           : options.samples > 0 ? kDefaultSampleLimitSeconds
                                                 : kDefaultSeconds;

    SampleOutput output(options.output);
    std::signal(SIGPIPE, SIG_IGN);

    Session session(options.host);
    if (options.select) {
        const ChannelSelection selection = selection_of(ids);
        check(qelta_select_channels(session.handle(), &selection), "select channels");
    }
    // The output is emptied only now that the hub is there and has taken the selection.
    SampleWriter writer(output.begin(), format, words, ids);
    bool open = true;
    std::vector<StreamState> states;
    states.reserve(ids.size());
    for (const auto& id : ids) {
        states.push_back({id, &writer, options.samples, 0, 0, &open});
        check(qelta_set_sample_callback(session.handle(), id.kind, id.index, on_samples,
                                        &states.back()),
              "register stream " + stream_name(id));
    }

    // From here on SIGINT and SIGTERM end receiving: a wait they interrupt fails with the
    // system's EINTR text, which is then no failure but the stop asked for.
    StopSignals stop;
    if (!qelta_start_stop_stream(session.handle(), 1) && stop.received() == 0)
        check(false, "start streaming");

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
    while (stop.received() == 0 && writer.good() && !all_complete()) {
        elapsed = std::chrono::duration<double>(Clock::now() - start).count();
        if (elapsed >= seconds) break;
        const int wait_ms =
            static_cast<int>(std::clamp((seconds - elapsed) * 1000 + 1, 1.0, 100.0));
        if (!qelta_poll(session.handle(), wait_ms) && stop.received() == 0)
            fail_receiving(session.handle());
        totals(samples, packets);
        progress.update(std::chrono::duration<double>(Clock::now() - start).count(), samples,
                        packets, false);
    }
    open = false;
    elapsed = std::chrono::duration<double>(Clock::now() - start).count();
    totals(samples, packets);
    progress.update(elapsed, samples, packets, true);
    const bool written = writer.flush();

    // The stop command is sent even after a signal, and a further signal waits until it is
    // answered (at most the response timeout) rather than cutting it short.
    stop.hold();
    check(qelta_start_stop_stream(session.handle(), 0), "stop streaming");
    for (const auto& id : ids)
        qelta_clear_sample_callback(session.handle(), id.kind, id.index);

    // A reader that went away (`qelta stream | head`) ends the output, which is no failure.
    if (!written) {
        if (writer.error() == EPIPE) return 0;
        std::fprintf(stderr, "qelta: write samples: %s\n", std::strerror(writer.error()));
        return 1;
    }
    const int signal = stop.received();
    if (signal != 0) {
        std::fprintf(stderr, "qelta: stopped by %s after %.1f s\n", signal_name(signal), elapsed);
        for (const auto& state : states)
            std::fprintf(stderr, "qelta: stream %s: %llu samples in %llu packets\n",
                         stream_name(state.id).c_str(),
                         static_cast<unsigned long long>(state.written),
                         static_cast<unsigned long long>(state.packets));
    }
    report_missing(states, options, seconds, elapsed, signal != 0);
    if (signal == SIGINT) return 130;
    if (packets == 0) return 1;
    if (signal == 0 && !all_complete() && options.samples != 0) return 1;
    return 0;
}

} // namespace pelkqelta::cli
