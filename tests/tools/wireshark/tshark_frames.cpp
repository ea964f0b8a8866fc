/*
 * Runs tshark as a child process on a capture file and turns what it prints into values that tests
 * can compare. Both public entry points build on one runner, which assembles a shell command,
 * reads standard output through a pipe and gathers standard error in a temporary file beside the
 * capture. One caller splits plain text into lines; the other parses JSON, walks its packets and
 * flattens each protocol item into a record. Problems with tshark are reported as non-fatal test
 * failures, so callers still get a result, which may be empty.
 */
#include "tshark_frames.h"

#include "support/read_stream.h"

#include <cstdio>
#include <gtest/gtest.h>
#include <memory>
#include <sys/wait.h>

namespace pelkqelta::test::wireshark {
namespace {

// Single quotes keep the shell from expanding or splitting the text, which must contain no single
// quote itself because none is escaped.
std::string quoted(const std::string& text) {
    return "'" + text + "'";
}

// `output`: tshark's options that choose what it prints.
std::string run_tshark(const std::string& capture, const std::vector<std::string>& options,
                       const std::string& output, int& status, std::string& errors) {
    const std::string error_path = capture + ".tshark-errors";
    std::string extra;
    for (const std::string& option : options)
        extra += " " + quoted(option);
    // The schema directory goes in the Protobuf search paths, "load all files" set; named fields
    // for its messages. Nothing else of any local configuration is read.
    const std::string command =
        "WIRESHARK_CONFIG_DIR=/nonexistent " TSHARK_PROGRAM " -n -r " + quoted(capture) +
        " -X lua_script:" + quoted(DISSECTOR_PATH) + " -o " +
        quoted("uat:protobuf_search_paths:\"" SCHEMA_DIRECTORY "\",\"TRUE\"") +
        " -o protobuf.pbf_as_hf:TRUE" + extra + " " + output + " 2>" + quoted(error_path);
    std::unique_ptr<FILE, int (*)(FILE*)> pipe(::popen(command.c_str(), "r"), ::pclose);
    // The output is read before the process is waited for; waiting first could block forever once
    // tshark had filled the pipe.
    std::string out = pelkqelta::test::read_stream(pipe.get());
    // Releasing the pointer leaves this as the single close and keeps the wait status, which the
    // deleter would discard. If popen failed, the status is -1, which callers' exit checks reject.
    status = pipe ? ::pclose(pipe.release()) : -1;
    FILE* error_file = std::fopen(error_path.c_str(), "r");
    // By now tshark has exited, so the error file is complete. Its text is appended to whatever
    // the caller's string already held.
    errors += pelkqelta::test::read_stream(error_file);
    if (error_file) std::fclose(error_file);
    std::remove(error_path.c_str());
    // As root tshark warns that it runs as root; that is the one line allowed.
    const std::string root_warning = "Running as user \"root\" and group \"root\". This could be "
                                     "dangerous.\n";
    // Searching backwards from position 0 can match only at the start, so the warning is removed
    // there alone and any text after it still reaches the caller.
    if (errors.rfind(root_warning, 0) == 0) errors.erase(0, root_warning.size());
    return out;
}

// An absent field gives an empty optional, not zero. The JSON holds numbers as strings, and base 0
// lets the prefix decide: "0x15" and "21" both give 21.
std::optional<unsigned> number(const nlohmann::json& frame, const char* name) {
    if (!frame.contains(name)) return std::nullopt;
    return static_cast<unsigned>(std::stoul(frame[name].get<std::string>(), nullptr, 0));
}

void collect_experts(const nlohmann::json& tree, std::vector<std::string>& out) {
    if (tree.is_object()) {
        for (auto it = tree.begin(); it != tree.end(); ++it) {
            if (it.key() == "_ws.expert.message") {
                out.push_back(it.value().get<std::string>());
            } else {
                collect_experts(it.value(), out);
            }
        }
    } else if (tree.is_array()) {
        for (const auto& item : tree)
            collect_experts(item, out);
    }
}

DecodedFrame decode(const nlohmann::json& item, int packet, int stream) {
    DecodedFrame frame;
    frame.packet = packet;
    frame.tcp_stream = stream;
    frame.tree = item;
    frame.direction = number(item, "pelkqelta.direction");
    // Without a direction the flag stays unset, so "unknown" remains distinct from "not a
    // request".
    if (frame.direction) frame.request = *frame.direction == 0;
    frame.sequence = number(item, "pelkqelta.sequence");
    frame.code = number(item, "pelkqelta.code");
    frame.length = number(item, "pelkqelta.length");
    frame.crc_status = number(item, "pelkqelta.crc.status");
    if (auto accepted = number(item, "pelkqelta.accepted")) frame.accepted = *accepted != 0;
    if (item.contains("rtp")) {
        frame.ssrc = number(item["rtp"], "rtp.ssrc");
        frame.rtp_sequence = number(item["rtp"], "rtp.seq");
    }
    // The message's own name, not that of a nested message inside it.
    if (item.contains("protobuf") && item["protobuf"].contains("protobuf.message.name"))
        frame.message = item["protobuf"]["protobuf.message.name"].get<std::string>();
    if (item.contains("pelkqelta.stray")) {
        const std::string hex = find_field(item, "pelkqelta.stray");
        // Each byte takes two digits and all but the last a colon, so three bytes make 8
        // characters and (8 + 1) / 3 = 3.
        frame.stray_bytes = (hex.size() + 1) / 3; // "aa:bb:cc"
    }
    collect_experts(item, frame.experts);
    return frame;
}

} // namespace

// Searches depth first and returns the first string found under the name. An empty result from a
// subtree counts as not found, so the search moves on to its siblings.
std::string find_field(const nlohmann::json& tree, const std::string& name) {
    if (tree.is_object()) {
        for (auto it = tree.begin(); it != tree.end(); ++it) {
            if (it.key() == name && it.value().is_string()) return it.value().get<std::string>();
            const std::string inside = find_field(it.value(), name);
            if (!inside.empty()) return inside;
        }
    } else if (tree.is_array()) {
        for (const auto& item : tree) {
            const std::string inside = find_field(item, name);
            if (!inside.empty()) return inside;
        }
    }
    return "";
}

std::vector<std::string> info_columns(const std::string& capture,
                                      const std::vector<std::string>& options) {
    int status = -1;
    std::string errors;
    const std::string out =
        run_tshark(capture, options, "-T fields -e _ws.col.Info", status, errors);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << errors;
    EXPECT_EQ(errors, "") << "tshark or the dissector complained";
    std::vector<std::string> lines;
    size_t at = 0;
    // Each newline ends one entry, so an empty column still yields an empty line and later entries
    // keep their positions.
    for (size_t end; (end = out.find('\n', at)) != std::string::npos; at = end + 1)
        lines.push_back(out.substr(at, end - at));
    return lines;
}

std::vector<DecodedFrame> decode_with_tshark(const std::string& capture,
                                             const std::vector<std::string>& options) {
    int status = -1;
    std::string errors;
    // Several frames can end in one packet. Merging repeated keys into an array preserves them
    // all, where a JSON object would otherwise keep just one value per key.
    const std::string out =
        run_tshark(capture, options, "-T json --no-duplicate-keys -Y pelkqelta", status, errors);
    std::vector<DecodedFrame> frames;
    // A script error is reported inside the packet's tree, not on standard error.
    EXPECT_EQ(out.find("Lua Error"), std::string::npos)
        << out.substr(out.find("Lua Error") < 200 ? 0 : out.find("Lua Error") - 200, 600);
    // Parsing starts at the first bracket, so any text printed ahead of the JSON array is skipped.
    const size_t start = out.find('[');
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << errors;
    EXPECT_EQ(errors, "") << "tshark or the dissector complained";
    if (start == std::string::npos) {
        ADD_FAILURE() << "no JSON from tshark: " << out.substr(0, 2000);
        return frames;
    }
    // With exceptions turned off, malformed input gives a discarded value, which is reported below
    // as a test failure.
    const auto packets = nlohmann::json::parse(out.substr(start), nullptr, false);
    if (packets.is_discarded()) {
        ADD_FAILURE() << "tshark's JSON does not parse: " << out.substr(0, 2000);
        return frames;
    }
    for (const auto& packet : packets) {
        const auto& layers = packet["_source"]["layers"];
        const int number_of_packet = std::stoi(layers["frame"]["frame.number"].get<std::string>());
        const int stream = std::stoi(layers["tcp"]["tcp.stream"].get<std::string>());
        const auto& hub = layers["pelkqelta"];
        // A packet with one item holds a plain object and one with several holds an array; both
        // give one record per item, sharing the packet and stream numbers.
        if (hub.is_array()) {
            for (const auto& item : hub)
                frames.push_back(decode(item, number_of_packet, stream));
        } else {
            frames.push_back(decode(hub, number_of_packet, stream));
        }
    }
    return frames;
}

} // namespace pelkqelta::test::wireshark
