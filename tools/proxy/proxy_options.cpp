/*
 * Turns the command line into a ParsedProxyOptions. CLI11 writes the plain options straight into
 * the result, while sizes and times arrive as text and are interpreted after the parse. Every
 * rejection, whether from CLI11 or from the checks here, travels as a CLI::ParseError to a single
 * handler, which turns it into an exit status. main looks at that status before it uses the
 * options.
 */
#include "proxy_options.h"

#include "listen_socket.h"
#include "size_and_time.h"

#include <CLI/CLI.hpp>
#include <iterator>
#include <string>
#include <vector>

namespace pelkqelta::proxy {
namespace {

// The limit of 2M is spelled out here, in the option help and in the error messages, so a change
// to kSmallestSize has to be made in those texts too.
constexpr const char* kDescription = R"(qelta-proxy: records hub sessions to a capture file.

Listens on TCP port 3000 of ADDRESS. Each application connection is connected to port 3000 of
the hub and its bytes are forwarded both ways unchanged, while everything passing is written to
FILE as a pcapng capture of IPv4/TCP segments (the real capture times, consistent sequence and
acknowledgement numbers), which packet analysers read like a live capture and qelta-hub can
replay. Any number of connections at a time; a hub or application that goes away ends only its
own connection (a reset is passed on as a reset). While the hub cannot be reached the proxy
stops listening, so applications are refused as by the hub itself; it tries the hub again every
second and listens again once it answers. The hub's address may not be one the proxy listens
on.

Once listening, the proxy prints "listening on ADDRESS:3000" to standard output. SIGINT or
SIGTERM end it cleanly: every connection is closed and the file is complete. The file is also
brought up to date at least every 100 ms while data passes. Half-closes and resets are recorded
when they happen. FILE is created only once listening succeeded. When FILE cannot be written
(a full disk), recording stops with one message, the file ends at its last complete packet and
the connections are still forwarded.

With --summary, each connection prints one line when it ends:
  CLIENT -> HUB | to hub: N frames, B bytes: NAME COUNT, ... | from hub: ... | streams K:I COUNT, ...
listing frames per code, bytes outside any frame and sample packets per stream.

Log: one line per event on standard error, the time first (ISO 8601 in UTC to the
millisecond, or as --log-time says), then "qelta-proxy: ". Lines about a connection go on with
its "CLIENT -> HUB". Messages that keep the proxy from starting carry no time.

Disk: --max-size SIZE limits the recording's size; without --rotate, recording stops (with one
message; connections are still forwarded) before FILE would pass SIZE. --rotate SIZE or
--rotate SECONDS writes numbered files instead of FILE (rec.pcapng: rec.1.pcapng,
rec.2.pcapng, ...), beginning the next once a file would pass SIZE or is SECONDS old; each is a
complete capture on its own, the connections open at the change going on in the next file with
a handshake of their own. With both, the oldest numbered files are removed so that those kept
stay within --max-size. SIZE: bytes, or with K, M or G (1024, 1024^2, 1024^3), at least 2M;
SECONDS: a number, or with s, min or h.

Exit status: 0 after a stop signal, 1 when the file could not be written to its end or the
address cannot be listened on, 2 for a usage error (also a --hub address the proxy listens on).)";

// CLI11 takes an empty string from func_ as acceptance and any other text as the error to show.
// address_of in the server parses the same text again and falls back to a zeroed address, so it
// relies on this check having passed.
class DottedAddress : public CLI::Validator {
  public:
    DottedAddress() {
        name_ = "ADDRESS";
        func_ = [](const std::string& text) {
            return protocol::ipv4_endpoint(text) ? std::string()
                                                 : "not a dotted IPv4 address: " + text;
        };
    }
};

// 2 << 20 is 2097152 bytes. Both checks below compare so that exactly this size is still accepted.
constexpr uint64_t kSmallestSize = 2 << 20; // one write of the proxy can be 1 MiB

} // namespace

// When exit_status is set, the options may be only partly filled and must not be used.
ParsedProxyOptions parse_proxy_options(int argc, char** argv) {
    ParsedProxyOptions parsed;
    ProxyOptions& o = parsed.options;
    CLI::App app{kDescription, "qelta-proxy"};
    app.get_formatter()->column_width(30);
    const DottedAddress dotted;
    app.add_option("--listen", o.listen_address,
                   "IPv4 address to accept application connections on (port 3000)")
        ->type_name("ADDRESS")
        ->required()
        ->check(dotted);
    // A hub address that is the proxy's own passes here; run_proxy refuses it later, also with
    // status 2.
    app.add_option("--hub", o.hub_address,
                   "dotted IPv4 address of the hub (port 3000); host names are not looked up")
        ->type_name("ADDRESS")
        ->required()
        ->check(dotted);
    app.add_option("-o,--output", o.output, "pcapng file to write (replaced if it exists)")
        ->type_name("FILE")
        ->required();
    app.add_flag("--summary", o.summary, "print one line per connection when it ends");
    // These stay empty when the option is not given, which the code after the parse takes as no
    // limit.
    std::string max_size;
    std::string rotate;
    app.add_option("--max-size", max_size,
                   "keep the recording within SIZE bytes (K, M, G: 1024-based; at least 2M)")
        ->type_name("SIZE");
    app.add_option("--rotate", rotate,
                   "write numbered files, each a complete capture, the next one begun once a "
                   "file would pass SIZE or is SECONDS old (s, min, h)")
        ->type_name("SIZE|SECONDS");
    // The default is the first entry of the same table that the membership check uses, so it is
    // itself a valid name.
    std::string log_time = logging::kLogTimeNames[0];
    app.add_option("--log-time", log_time,
                   "what starts each log line: utc (ISO 8601 time, UTC), monotonic (seconds "
                   "since boot) or none")
        ->type_name("WHEN")
        ->check(CLI::IsMember(std::vector<std::string>(std::begin(logging::kLogTimeNames),
                                                       std::end(logging::kLogTimeNames))))
        ->capture_default_str();
    try {
        app.parse(argc, argv);
        if (!max_size.empty()) {
            const auto size = parse_size(max_size);
            if (!size || *size < kSmallestSize)
                throw CLI::ValidationError("--max-size", "not a size of at least 2M: " + max_size);
            // Not compared with the rotation size: if this one is smaller, make_room begins the
            // current file anew before it passes the limit.
            o.limits.max_size = *size;
        }
        if (!rotate.empty()) {
            // Time is tried first, so a bare 30 means 30 seconds rather than 30 bytes, and a size
            // is only considered when the text is no time.
            const auto seconds = parse_seconds(rotate);
            const auto size = seconds ? std::nullopt : parse_size(rotate);
            // A time of 0 must not get through, because RecordingFiles reads 0 as no rotation by
            // age. It leaves size empty as well, so it ends in the error below.
            if (seconds && *seconds != 0) {
                o.limits.rotate_seconds = *seconds;
            } else if (size && *size >= kSmallestSize) {
                o.limits.rotate_size = *size;
            } else {
                throw CLI::ValidationError("--rotate",
                                           "neither a size of at least 2M (100M) nor a time of "
                                           "at least a second (30, 15min, 6h): " +
                                               rotate);
            }
        }
    } catch (const CLI::ParseError& error) {
        // --help also arrives here as an exception. exit prints the help or the error and returns
        // 0 for help; CLI11's various error codes, such as 105 for a failed validation, all become
        // 2.
        parsed.exit_status = app.exit(error) == 0 ? 0 : 2;
    }
    o.log_time = logging::log_time_named(log_time);
    return parsed;
}

} // namespace pelkqelta::proxy
