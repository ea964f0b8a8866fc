/*
 * Turns the command line into BridgeOptions, or into an exit status when there is nothing to run.
 * Options are first bound to fields and checked one at a time by CLI11; rules that span several
 * options, the stream list, the password file and the split of the broker address follow once
 * parsing has succeeded. Helpers and later checks report a bad value by throwing
 * CLI::ValidationError, so a single handler prints every usage error and sets the status. After
 * such an error the options may be only partly filled, so the status has to be looked at before
 * they are used.
 */
#include "bridge_options.h"

#include <charconv>
#include <CLI/CLI.hpp>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <string_view>
#include <unistd.h>

namespace pelkqelta::bridge {

namespace {

// Whether `host` is a name the resolver can take (dot-separated labels of 1 to 63 characters, at
// most 253 in all; a dotted address is one too). Anything else fails only at the lookup, with
// the resolver's unspecific text, so it is refused with the other usage errors instead.
bool is_host_name(const std::string& host) {
    // The loop cuts one label off the front per pass. "hub.local" gives labels of 3 and 5
    // characters and passes; "a..b" leaves ".b" after the first cut, whose label is empty, and is
    // refused.
    std::string_view rest(host);
    if (rest.size() > 253) return false;
    // One trailing dot, as in a fully qualified name, is allowed. A lone "." is kept as it is, so
    // that the loop refuses it for its empty label.
    if (rest.size() > 1 && rest.back() == '.') rest.remove_suffix(1);
    while (true) {
        const std::size_t dot = rest.find('.');
        const std::size_t label = dot == std::string_view::npos ? rest.size() : dot;
        if (label == 0 || label > 63) return false;
        if (dot == std::string_view::npos) return true;
        rest.remove_prefix(dot + 1);
    }
}

// A range test lets "nan" through (every comparison with it is false): a NaN buffer would keep
// nothing or everything, a NaN interval would never or always be due.
CLI::Validator not_nan() {
    return CLI::Validator(
        [](std::string& text) -> std::string {
            double value = 0;
            // Text that does not convert to a number passes here and is left to the option's own
            // conversion to report.
            if (CLI::detail::lexical_cast(text, value) && std::isnan(value))
                return "Value " + text + " is not a number";
            return {};
        },
        "");
}

// A topic level may hold neither a separator nor a wildcard.
std::string check_hub_name(const std::string& host) {
    // CLI11 takes a non-empty result as the error text and an empty one as acceptance.
    if (host.empty()) return "a hub address is empty";
    if (host.find_first_of("/+#") != std::string::npos)
        return host + " cannot be a topic level (it holds '/', '+' or '#')";
    return "";
}

// Splits at the first colon, so "3:1" becomes kind 3, index 1. "3:1:2" is refused, because the
// number parse of "1:2" stops before the end. Whether the numbers are in range is left to the
// StreamId constructor.
pelkqelta::StreamId stream_of(const std::string& text) {
    const std::size_t colon = text.find(':');
    int kind = -1;
    int index = -1;
    const auto number = [](const std::string& part, int& out) {
        const char* end = part.data() + part.size();
        const auto result = std::from_chars(part.data(), end, out);
        // Requiring the parse to reach the end refuses trailing characters, as in "1x".
        return !part.empty() && result.ec == std::errc() && result.ptr == end;
    };
    if (colon == std::string::npos || !number(text.substr(0, colon), kind) ||
        !number(text.substr(colon + 1), index))
        throw CLI::ValidationError("--stream", text + " is not KIND:INDEX");
    try {
        return pelkqelta::StreamId(kind, index);
    } catch (const std::out_of_range& error) {
        // Rethrown as a CLI11 error because the handler in parse_bridge_options catches nothing
        // but CLI::ParseError.
        throw CLI::ValidationError("--stream", text + ": " + error.what());
    }
}

// Returns the line without its newline; an empty file gives an empty string.
std::string first_line_of(const std::string& path) {
    std::ifstream file(path);
    if (!file) throw CLI::ValidationError("--password-file", path + " cannot be read");
    std::string line;
    std::getline(file, line);
    return line;
}

} // namespace

ParsedBridgeOptions parse_bridge_options(int argc, char** argv) {
    ParsedBridgeOptions parsed;
    BridgeOptions& o = parsed.options;
    CLI::App app{"Publishes sensor hubs to an MQTT broker: each hub's state, settings and loss "
                 "statistics as JSON, its samples as binary blocks (see qelta-bridge(1) for the "
                 "topics and the block layout). Listens on no port of its own.",
                 "qelta-bridge"};
    std::string broker;
    std::vector<std::string> streams;
    std::string password_file;
    char hostname[256] = "localhost";
    // The initializer zeroes the rest of the array and the call is told one byte less than its
    // size, so the last byte stays a terminator even when the name is cut short.
    gethostname(hostname, sizeof hostname - 1);
    // Set before --client-id is registered, so that capture_default_str shows it in the help. A
    // broker disconnects a client when another connects with the same id, so two bridges on one
    // machine need distinct --client-id values.
    o.broker.client_id = std::string("qelta-bridge-") + hostname;
    app.add_option("--broker,-b", broker, "The broker as HOST[:PORT] (port 1883, 8883 with TLS)")
        ->required()
        ->type_name("HOST[:PORT]");
    app.add_option("--host,-H", o.hosts, "A hub's address; repeatable")
        ->required()
        ->type_name("ADDRESS")
        ->check(CLI::Validator([](std::string& host) { return check_hub_name(host); }, ""));
    app.add_option("--stream,-s", streams,
                   "Publish only stream KIND:INDEX (kind 0..6, index 0..3); repeatable; without "
                   "it, every stream a hub sends")
        ->type_name("KIND:INDEX");
    app.add_flag("--select", o.select,
                 "Set each hub's channel selection to exactly the --stream streams (at most 4) "
                 "when it connects");
    app.add_flag("--accept-settings", o.accept_settings,
                 "Take settings from the broker's set topics (off: they are not subscribed)");
    // With 0, hand_over() bypasses the in-flight window and acknowledgements are ignored; with 1,
    // the window limits how many blocks are outstanding.
    app.add_option("--qos", o.sample_qos, "QoS of the sample blocks: 0 or 1")
        ->check(CLI::IsMember({0, 1}))
        ->capture_default_str();
    app.add_option("--buffer", o.buffer_seconds,
                   "Keep up to SECONDS of sample blocks while the broker is away; older ones are "
                   "dropped and counted")
        ->type_name("SECONDS")
        ->check(not_nan())
        ->check(CLI::Range(0.0, 3600.0))
        ->capture_default_str();
    // While any hub is connected, this is also the longest the control loop sleeps before it looks
    // for blocks that have grown old.
    app.add_option("--batch-ms", o.batch_ms,
                   "Send a stream's block once its first sample is this old (20..50 ms)")
        ->check(CLI::Range(20, 50))
        ->capture_default_str();
    app.add_option("--batch-bytes", o.batch_bytes,
                   "Send a stream's block once it holds this many bytes of samples")
        ->check(CLI::Range(std::size_t{64}, std::size_t{1} << 24))
        ->capture_default_str();
    // The bridge converts this to whole milliseconds, so the lower bound of 0.1 gives 100 ms. An
    // interval of zero would make the figures due on every pass of the control loop.
    app.add_option("--stats-interval", o.stats_seconds, "Publish loss statistics every SECONDS")
        ->type_name("SECONDS")
        ->check(not_nan())
        ->check(CLI::Range(0.1, 3600.0))
        ->capture_default_str();
    app.add_option("--client-id", o.broker.client_id,
                   "MQTT client id, also the bridge's name in its state topic")
        ->type_name("ID")
        ->capture_default_str();
    app.add_option("--username,-u", o.broker.username, "User name at the broker");
    app.add_option("--password-file", password_file,
                   "File whose first line is the password at the broker")
        ->check(CLI::ExistingFile);
    app.add_option("--cafile", o.broker.ca_file,
                   "Connect with TLS, checking the broker's certificate against this CA file")
        ->check(CLI::ExistingFile);
    app.add_option("--cert", o.broker.cert_file, "Client certificate for TLS (with --key)")
        ->check(CLI::ExistingFile);
    app.add_option("--key", o.broker.key_file, "Client key for TLS (with --cert)")
        ->check(CLI::ExistingFile);
    // The checks after the parse sit inside the same try, so their errors are printed and counted
    // like those of CLI11 itself.
    try {
        app.parse(argc, argv);
        for (const std::string& text : streams)
            o.streams.push_back(stream_of(text));
        // Counts the options as given, so a stream named twice counts as two.
        if (o.select && (o.streams.empty() || o.streams.size() > 4))
            throw CLI::ValidationError("--select", "needs 1 to 4 --stream streams, not " +
                                                       std::to_string(o.streams.size()));
        // The two differ in emptiness exactly when one of them was given without the other.
        if (o.broker.cert_file.empty() != o.broker.key_file.empty())
            throw CLI::ValidationError("--cert", "--cert and --key go together");
        // Testing the certificate is enough, since the check above has made sure that the key
        // comes with it.
        if ((!o.broker.cert_file.empty()) && o.broker.ca_file.empty())
            throw CLI::ValidationError("--cert", "needs --cafile");
        if (!password_file.empty()) o.broker.password = first_line_of(password_file);
        if (!password_file.empty() && o.broker.username.empty())
            throw CLI::ValidationError("--password-file", "needs --username");
        const std::size_t colon = broker.rfind(':');
        // The default port follows from whether a CA file was given. It is set before the address
        // is split, so that an explicit port overwrites it: "broker.local:8884" gives 8884, and
        // "broker.local" alone keeps 1883 or 8883.
        o.broker.port = o.broker.ca_file.empty() ? 1883 : 8883;
        o.broker.host = broker;
        if (colon != std::string::npos) {
            o.broker.host = broker.substr(0, colon);
            const std::string port = broker.substr(colon + 1);
            const char* end = port.data() + port.size();
            const auto result = std::from_chars(port.data(), end, o.broker.port);
            // Refuses "host:" for its empty port, "host:1883x" for the leftover character and
            // "host:70000" for its range.
            if (port.empty() || result.ec != std::errc() || result.ptr != end ||
                o.broker.port < 1 || o.broker.port > 65535)
                throw CLI::ValidationError("--broker", port + " is not a port (1..65535)");
        }
        // Reached by an address such as ":1883". is_host_name would refuse the empty name as well,
        // but its message would then begin with a blank.
        if (o.broker.host.empty()) throw CLI::ValidationError("--broker", "the host is empty");
        if (!is_host_name(o.broker.host))
            throw CLI::ValidationError("--broker",
                                       o.broker.host + " is not a host name or address");
        // The id is part of the bridge's state topic, where these characters would add a level or
        // act as wildcards. The default built from the machine's name is checked here too.
        if (o.broker.client_id.empty() ||
            o.broker.client_id.find_first_of("/+#") != std::string::npos)
            throw CLI::ValidationError("--client-id",
                                       "must be non-empty and hold no '/', '+' or '#'");
    } catch (const CLI::ParseError& error) {
        // app.exit prints the message and returns a code. A request for help also arrives as a
        // ParseError, with code 0; every other code is reduced to 2.
        parsed.exit_status = app.exit(error) == 0 ? 0 : 2;
    }
    return parsed;
}

} // namespace pelkqelta::bridge
