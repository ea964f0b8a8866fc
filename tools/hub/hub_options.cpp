/*
 * Turns the command line into a filled-in set of hub options, or into an exit status when help was
 * asked for or the arguments are wrong. CLI11 checks single values while it parses, with two
 * validators defined here for cases its own ranges handle poorly. Stream names and command codes
 * are first gathered as text and converted once parsing has succeeded. Rules that join several
 * options come last, because they need to know which options were given. Errors from these later
 * steps are thrown as CLI11 validation errors, so they end in the same handler as the parser's
 * own.
 */
#include "hub_options.h"

#include "log_time.h"
#include "sample_signal.h"

#include <CLI/CLI.hpp>
#include <cmath>
#include <cstdlib>
#include <iterator>
#include <stdexcept>

namespace pelkqelta::hub {
namespace {

// Raw text, so its line breaks reach the help as they stand. Its figures are copies: 64 KiB is
// kMaxPendingAnswers, the first 20 pieces are BadInputLog::kSingleLines, and 4096 waiting lines is
// kQueueLimit. Changing one of those constants means changing the text too.
constexpr const char* kDescription = R"(qelta-hub: a simulated sensor hub.

Listens on TCP port 3000 of ADDRESS and serves up to --max-connections clients at once; one
more is closed as soon as it connects, and a connection that neither sends nor takes a byte for
--idle-timeout seconds is closed. Answers waiting for a client that does not read are limited to
64 KiB; beyond that the hub reads nothing more from it until it takes them. Every client shares
one hub state: configuration, DSP parameters, filter-block settings, channel selection, sensor
control, sensor information, loss statistics and the 92-byte device-information record. A set
command changes what the next get returns, on every connection.

Streaming: after a start command (CMD_START_STOP_STREAM with a non-zero flag) the connection
receives NOTE_SAMPLES frames, one RTP packet per stream and packet period, until a stop command
(flag 0). Streams sent: those given with --stream, plus those whose channel-selection entry is
enabled (entry f1 = kind * 4 + index, f2 = true). Without --stream and before any channel
selection is set, streams 0:0 and 1:0 are sent. Sequence numbers and timestamps run on per
stream and connection; SSRC = kind * 4 + index + 1.

Sample format: each sample is 1, 2 or 4 little-endian 32-bit floats (kind 1: 4 bytes, kind 4:
16 bytes, other kinds: 8 bytes). Channel c of the sample with RTP timestamp t is
  1000 * sin(2 pi ((slot + 1) t mod RATE) / RATE + c pi / 2),  slot = kind * 4 + index,
a sine of slot + 1 Hz; qelta-hub(1) describes it in full.

Replay: with --replay FILE the hub serves a recorded session (TCP port 3000 over IPv4 or IPv6
in a pcapng or pcap capture) instead, as a hub built from the recording. A get returns what a
client last set, or else the next recorded response of its code, in recorded order, the last
one again once they run out; each new client starts from the first. A set or start command
never recorded is acknowledged; a get never answered in the recording gets no answer and a log
line. After an accepted start command the recorded sample packets of the streams that the
current channel selection enables (at first every recorded stream) follow at their recorded
pace (scaled by --replay-speed, started over after the last with --replay-loop); a stop pauses
them. Other recorded notifications are not replayed. What cannot be replayed is left out with
one warning each on standard error: bytes that are no frame (the search goes on at the first
frame whose check value is right), a frame cut off at the end, connections of another
protocol, the incomplete end of a file cut short; --strict refuses the file instead.
--connection N replays one connection of several; without it the sample packets of all
connections follow one another as one stream (with a warning when several have them).
--stream, --rate, --packet-samples, --samples, --first-sequence, --first-timestamp, --refuse
and the sample-clock options belong to the simulated state and are refused with --replay.

Once listening, the hub prints "listening on ADDRESS:3000" to standard output (and writes the
same line to --ready-file). SIGINT or SIGTERM end it cleanly.

Log: one line per event on standard error, the time first (ISO 8601 in UTC to the millisecond,
or as --log-time says), then "qelta-hub: ". Messages that keep the hub from starting carry no
time. Bad input from a client (garbage, impossible lengths, wrong check values, unknown
commands, payloads that do not decode) is logged line by line for its first 20 pieces; after
that the connection writes one summary line per second with the counts of each kind and the
last one, until a quiet second. Logging never holds up a client:
when standard error is not read, lines beyond 4096 waiting ones are dropped and counted. When
the process runs out of descriptors the hub logs it once, retries every 100 ms and logs when
it accepts again.)";

// Reads a command code in base 16: "1F" gives 31 and "10" gives 16, not ten.
uint8_t parse_code(const std::string& text) {
    size_t used = 0;
    unsigned long value = 0;
    try {
        // Stops at the first character that is no hexadecimal digit and tells through `used` how
        // far it got. It throws when it finds no number or one too large for unsigned long.
        value = std::stoul(text, &used, 16);
    } catch (const std::exception&) {
        used = 0;
    }
    // The size test refuses trailing characters: "1G" stops with used = 1 against a size of 2. The
    // range test keeps the cast below from cutting bits off: "100" is 256 and would otherwise
    // become code 0.
    if (used != text.size() || value > 0xFF) {
        throw CLI::ValidationError("--no-answer", "not a hexadecimal command code: " + text);
    }
    return static_cast<uint8_t>(value);
}

// Splits KIND:INDEX at the first colon. A negative kind marks text that could not be read, so bad
// syntax and numbers out of range share one error message at the end.
StreamName parse_stream(const std::string& text) {
    const size_t colon = text.find(':');
    int kind = -1;
    int index = -1;
    // Both sides of the colon need at least one character, so ":2" and "1:" leave kind at -1
    // without a conversion being tried.
    if (colon != std::string::npos && colon > 0 && colon + 1 < text.size()) {
        try {
            size_t used_kind = 0;
            size_t used_index = 0;
            kind = std::stoi(text.substr(0, colon), &used_kind);
            index = std::stoi(text.substr(colon + 1), &used_index);
            // Each number must fill its side of the colon. For "1:2x" the index conversion uses 1
            // character of the 2 after the colon, so the text is refused instead of being read as
            // 1:2.
            if (used_kind != colon || used_index != text.size() - colon - 1) kind = -1;
        } catch (const std::exception&) {
            // The kind may already have been stored when the index conversion throws, as with
            // "1:x", so it has to be set back to -1.
            kind = -1;
        }
    }
    if (kind < 0 || kind >= kStreamKinds || index < 0 || index >= kStreamIndexes) {
        throw CLI::ValidationError("--stream",
                                   "expected KIND:INDEX with KIND 0-6 and INDEX 0-3, got " + text);
    }
    return StreamName{kind, index};
}

// A count of at least 1 (connections, frames, bytes), refused with the value it was given.
// CLI11's PositiveNumber names a range of 300 digits, from 0, that reads as if 0 were in it.
CLI::Validator at_least_one() {
    // A CLI11 validator returns an empty string to accept and an error text to refuse. The empty
    // description at the end adds nothing to the option's help.
    return CLI::Validator(
        [](const std::string& text) {
            // Digits alone are let through, which refuses signs, fractions and exponents such as
            // "-1", "1.5" and "1e3".
            const bool digits =
                !text.empty() && text.find_first_not_of("0123456789") == std::string::npos;
            // A digit other than 0 makes the number at least 1: "007" passes, "00" does not.
            // Working on the text needs no conversion, so a value too large for the option's type
            // is left to CLI11's own conversion.
            if (digits && text.find_first_not_of('0') != std::string::npos) return std::string();
            return "not a whole number of at least 1: " + text;
        },
        "");
}

// A range test lets "nan" through (every comparison with it is false), which would turn the
// rates and due times computed from the value into garbage.
CLI::Validator not_nan() {
    return CLI::Validator(
        [](std::string& text) -> std::string {
            double value = 0;
            // Text that is no number passes here, because refusing it is the business of the range
            // check and the conversion. This validator therefore goes along with a range and does
            // not replace one.
            if (CLI::detail::lexical_cast(text, value) && std::isnan(value))
                return "Value " + text + " is not a number";
            return {};
        },
        "");
}

} // namespace

// Sets exit_status only when the run should end here, for help or a usage error; otherwise it
// keeps its initial value. The options are meant for use in the latter case, since an error can
// leave them partly filled.
ParsedOptions parse_options(int argc, char** argv) {
    ParsedOptions parsed;
    // CLI11 keeps references to the bound variables and writes to them during app.parse, so they
    // must outlive that call. Where capture_default_str is used, the help shows what the variable
    // holds at registration, which makes the initial values in HubOptions the documented defaults.
    HubOptions& o = parsed.options;
    CLI::App app{kDescription, "qelta-hub"};
    app.get_formatter()->column_width(34);

    // One option with three spellings: the address can stand alone as a positional word or follow
    // -a or --address.
    app.add_option("address,-a,--address", o.address, "IPv4 address to listen on (port 3000)")
        ->type_name("ADDRESS")
        ->capture_default_str();
    app.add_option("--ready-file", o.ready_file,
                   "Write \"listening on ADDRESS:3000\" to this file once listening, replacing "
                   "the file there")
        ->type_name("PATH");
    app.add_flag("-q,--quiet", o.quiet, "Log only bad input and failures, not connections");
    app.add_option("--max-connections", o.max_connections,
                   "Serve at most N connections at once; close further ones at once")
        ->type_name("N")
        ->check(at_least_one())
        ->capture_default_str();
    // Has no lower bound because 0 turns the limit off. Connection also applies this time to a
    // client that takes no output while flush waits for it; with 0 that wait has no time limit,
    // though a stopping server still ends it.
    app.add_option("--idle-timeout", o.idle_timeout_s,
                   "Close a connection that has neither sent nor taken a byte for SECONDS (0: "
                   "never)")
        ->type_name("SECONDS")
        ->capture_default_str();
    // The accepted words come from the table in the logging code, so a name added there is
    // accepted here without a change.
    app.add_option("--log-time", o.log_time,
                   "What starts each log line: utc (ISO 8601 time, UTC), monotonic (seconds "
                   "since boot) or none")
        ->type_name("WHEN")
        ->check(CLI::IsMember(std::vector<std::string>(std::begin(logging::kLogTimeNames),
                                                       std::end(logging::kLogTimeNames))))
        ->capture_default_str();

    // Kept as text until parsing is done; parse_stream then converts the entries in the order
    // given.
    std::vector<std::string> streams;
    // Each repeatable option takes one value per occurrence, so that a word after it is the
    // address or an option of its own: `qelta-hub --no-answer 01 127.0.0.9`.
    app.add_option("-s,--stream", streams,
                   "Stream KIND:INDEX while streaming (one per -s; repeat it for more)")
        ->type_name("KIND:INDEX")
        ->allow_extra_args(false);
    app.add_option("-r,--rate", o.rate, "Samples per second of every stream")
        ->type_name("HZ")
        ->capture_default_str()
        ->check(CLI::Range(1U, 1000000U));
    app.add_option("-p,--packet-samples", o.packet_samples, "Samples per RTP packet")
        ->type_name("N")
        ->capture_default_str()
        ->check(CLI::Range(1U, 4000U)); // 4000 samples of 16 bytes fit one frame
    app.add_option("--samples", o.samples_per_start,
                   "Samples of each stream after a start command, then it pauses (0: no limit)")
        ->type_name("N")
        ->capture_default_str();
    app.add_option("--first-sequence", o.first_sequence, "RTP sequence number of each first packet")
        ->type_name("N")
        ->capture_default_str();
    app.add_option("--first-timestamp", o.first_timestamp, "RTP timestamp of each first packet")
        ->type_name("N")
        ->capture_default_str();
    // Zero is accepted and means no such notifications, as Connection tests for it. The next one
    // is due a full period after the last was sent, so a late one is not made up for by sending
    // several at once. The same holds for --record-list-every.
    app.add_option("--sensor-entry-every", o.sensor_entry_every_ms,
                   "Send a NOTE_SENSOR_ENTRY to every client every MS milliseconds")
        ->type_name("MS");
    app.add_option("--record-list-every", o.record_list_every_ms,
                   "Send a NOTE_RECORD_LIST to every client every MS milliseconds")
        ->type_name("MS");

    // Both checks must pass, since the range alone would accept "nan". With a rate of 1000 and P =
    // 100 a stream sends 1000 * 1.0001 = 1000.1 samples per second.
    app.add_option("--clock-ppm", o.clock_ppm,
                   "The hub's sample clock runs P parts per million fast (negative: slow), so a "
                   "stream sends RATE * (1 + P / 1e6) samples per second of the host's clock")
        ->type_name("P")
        ->check(CLI::Range(-10000.0, 10000.0))
        ->check(not_nan())
        ->group("Sample clock");
    // Blanking the description applies to a copy of PositiveNumber and keeps its long range text
    // out of the help; the check itself still works.
    app.add_option("--drop-every", o.drop_every,
                   "Leave out every Nth packet of each stream (its sequence number and "
                   "timestamp are used up, so the client sees a gap)")
        ->type_name("N")
        ->check(CLI::PositiveNumber.description(""))
        ->group("Sample clock");
    app.add_option("--burst-every", o.burst_every_ms,
                   "Every MS milliseconds of streaming, hold the packets back for --burst-hold "
                   "and then send them at once, as a congested network does")
        ->type_name("MS")
        ->check(CLI::PositiveNumber.description(""))
        ->group("Sample clock");
    // That the hold is shorter than --burst-every depends on two options, so it is tested after
    // parsing.
    app.add_option("--burst-hold", o.burst_hold_ms,
                   "How long a burst holds the packets back, less than --burst-every")
        ->type_name("MS")
        ->capture_default_str()
        ->check(CLI::PositiveNumber.description(""))
        ->group("Sample clock");
    app.add_option("--restart-after", o.restart_after,
                   "After every N packets of a stream, start its sequence numbers and "
                   "timestamps again from --first-sequence and --first-timestamp, as a hub "
                   "whose sampling restarts")
        ->type_name("N")
        ->check(CLI::PositiveNumber.description(""))
        ->group("Sample clock");
    app.add_flag("--report-timing", o.report_timing,
                 "Log when each stream's first packet after a start (or a restart) was due: "
                 "its timestamp, the system time of that sample and the hub clock's rate, from "
                 "which the true send time of every later sample follows")
        ->group("Sample clock");

    app.add_option("--replay", o.replay,
                   "Serve the session recorded in FILE (pcapng or pcap) instead of the "
                   "simulated state; a damaged or foreign file is refused at start")
        ->type_name("FILE")
        ->group("Replay");
    // The lower bound keeps out 0 and negative speeds, which would give no usable pace.
    app.add_option("--replay-speed", o.replay_speed,
                   "Pace of the replayed sample packets: 2 sends them twice as fast, 0.5 at half "
                   "speed")
        ->type_name("X")
        ->capture_default_str()
        ->check(CLI::Range(0.001, 1000.0))
        ->check(not_nan())
        ->group("Replay");
    app.add_flag("--replay-loop", o.replay_loop,
                 "Start the recorded sample packets over after the last one, for as long as the "
                 "client streams")
        ->group("Replay");

    app.add_flag("--strict", o.replay_strict,
                 "Refuse a recording that holds anything that cannot be replayed (bytes that are "
                 "no frame, a frame cut off, another protocol, a file cut short) instead of "
                 "leaving it out with a warning")
        ->group("Replay");
    // Only the form of the number is checked, because the recording is not opened during parsing.
    app.add_option("--connection", o.replay_connection,
                   "Replay only connection N of the file (1 = the first, numbered as in the "
                   "warnings)")
        ->type_name("N")
        ->check(at_least_one())
        ->group("Replay");

    // Kept as text because the codes are hexadecimal even without a prefix. A code given twice
    // acts as if given once, since Connection asks only whether it is present.
    std::vector<std::string> silent_codes;
    app.add_option(
           "--no-answer", silent_codes,
           "Ignore requests with this hexadecimal code: not carried out, not answered (one per "
           "--no-answer; repeat it for more)")
        ->type_name("CODE")
        ->allow_extra_args(false)
        ->group("Fault injection");
    // With 0, Connection writes a response straight to its output instead of queueing it. The bad
    // notification of --malformed-note is queued together with its response, so it is late as
    // well.
    app.add_option("--delay", o.delay_ms,
                   "Send every response MS milliseconds late (notifications and samples on time)")
        ->type_name("MS")
        ->group("Fault injection");
    app.add_flag("--refuse", o.refuse,
                 "Refuse every acknowledged command (answer 0x15, change nothing)")
        ->group("Fault injection");
    // Zero is refused here because Connection::flush takes it to mean no splitting. With 4, an
    // output of 10 bytes is offered to the socket as 4, 4 and 2 bytes, if the socket takes each
    // piece whole.
    app.add_option("--chunk", o.chunk, "Write at most N bytes per send (TCP_NODELAY)")
        ->type_name("N")
        ->check(at_least_one())
        ->group("Fault injection");
    // Takes effect together with --chunk, and not before the first piece of a flush. The pause
    // sleeps in the connection's own thread, so nothing is read from that client meanwhile.
    app.add_option("--chunk-pause", o.chunk_pause_ms, "Pause MS milliseconds between chunks")
        ->type_name("MS")
        ->group("Fault injection");
    // Bad notifications count as well. With --close-after 3 and --malformed-note, and no other
    // traffic, the first response makes frames 1 and 2; the second bad notification is frame 3,
    // and the response after it is no longer sent.
    app.add_option("--close-after", o.close_after,
                   "Close a connection (FIN) after sending it N frames of any kind")
        ->type_name("N")
        ->check(at_least_one())
        ->group("Fault injection");
    app.add_option("--reset-after", o.reset_after,
                   "Reset a connection (RST) after sending it N frames of any kind")
        ->type_name("N")
        ->check(at_least_one())
        ->group("Fault injection");
    // The two words in the check are compared again after parsing. A word added to just one of
    // these places would either be refused or be accepted without effect.
    std::string malformed;
    app.add_option("--malformed-note", malformed,
                   "Before every response send a bad notification: 'sensor-entry' (payload "
                   "ends inside a field) or 'record-list' (a record longer than the payload)")
        ->type_name("WHAT")
        ->check(CLI::IsMember({"sensor-entry", "record-list"}))
        ->group("Fault injection");

    // The conversions and cross-checks belong inside this block: CLI::ValidationError is a
    // ParseError, so what they throw is printed and turned into an exit status like the parser's
    // own errors.
    try {
        // Throws for --help too, which is how a request for help skips the checks below.
        app.parse(argc, argv);
        // Runs before the replay rules, so "--replay FILE --stream 9:0" is refused for the
        // stream's range, not for the combination.
        for (const std::string& text : streams)
            o.streams.push_back(parse_stream(text));
        for (const std::string& text : silent_codes)
            o.no_answer.insert(parse_code(text));
        // Counting occurrences tells a given option from a default: --replay-speed with its
        // default value is still refused without --replay. CLI11 throws on a name it does not
        // know, so renaming an option means renaming it in these lists too.
        if (o.replay.empty()) {
            for (const char* name : {"--replay-speed", "--replay-loop", "--strict", "--connection"})
                if (app.count(name) != 0) throw CLI::ValidationError(name, "needs --replay FILE");
        } else {
            // What the simulated state serves has no place in a replay: refused, not ignored.
            for (const char* name :
                 {"--stream", "--rate", "--packet-samples", "--samples", "--first-sequence",
                  "--first-timestamp", "--refuse", "--clock-ppm", "--drop-every", "--burst-every",
                  "--burst-hold", "--restart-after", "--report-timing"})
                if (app.count(name) != 0)
                    throw CLI::ValidationError(name, "does not apply to --replay (it belongs to "
                                                     "the simulated state)");
        }
        // Tells a user who gave a hold but no period what is missing; the length test below is
        // skipped when the period is 0.
        if (app.count("--burst-hold") != 0 && o.burst_every_ms == 0)
            throw CLI::ValidationError("--burst-hold", "needs --burst-every MS");
        // Equal lengths are refused too: a hold of 500 with a period of 500 fails, 499 passes. The
        // default hold is compared as well when --burst-every is given alone.
        if (o.burst_every_ms != 0 && o.burst_hold_ms >= o.burst_every_ms)
            throw CLI::ValidationError("--burst-hold", "must be shorter than --burst-every");
        // Connection::count_frame keeps one limit and takes --close-after first, but resets
        // whenever --reset-after is set. With 5 and 9 together, a connection would end after 5
        // frames with a reset, which matches neither option.
        if (o.close_after != 0 && o.reset_after != 0) {
            throw CLI::ValidationError("--close-after", "cannot be combined with --reset-after");
        }
    } catch (const CLI::ParseError& error) {
        // --help ends here with status 0; every other code is a usage error.
        parsed.exit_status = app.exit(error) == 0 ? 0 : 2;
        // app.exit has already printed the help or the error, so the caller needs only the status.
        return parsed;
    }
    // When the option was not given, neither comparison matches and the initial value in
    // HubOptions stays.
    if (malformed == "sensor-entry") o.malformed_note = MalformedNote::sensor_entry;
    if (malformed == "record-list") o.malformed_note = MalformedNote::record_list;
    return parsed;
}

} // namespace pelkqelta::hub
