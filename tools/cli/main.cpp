// qelta: drives a sensor hub from the shell, one subcommand per library operation.
//
// Messages travel as JSON: get commands print one on standard output, set commands read one from
// standard input (or --input FILE). Input is checked completely before the hub is contacted.
// Exit status: 0 on success, 1 when the library or an output fails, 2 for refused input and for
// every usage error (with the command-line parser's own message).
#include "device_info_text.h"
#include "message_json.h"
#include "qelta_session.h"
#include "settings_json.h"
#include "stream_command.h"

#include <charconv>
#include <CLI/CLI.hpp>
#include <cmath>
#include <cstdio>
#include <functional>
#include <iostream>
#include <string>
#include <unistd.h>
#include <vector>

using namespace pelkqelta::cli;
using namespace pelkqelta::protocol;

namespace {

// The messages whose members can be merged over the current settings.
template <class Message>
concept Mergeable = requires(const Json& value, Message& out) {
    merge_message(value, out);
};

struct Cli {
    CLI::App app{"Drives a sensor hub: reads and writes its settings as JSON and receives its "
                 "sample streams.",
                 "qelta"};
    std::string host = "127.0.0.1";
    std::string input = "-";
    bool force = false;
    bool merge = false;
    StreamOptions stream;
    std::function<int()> action;

    // --host, taken at every level of a command line: before the subcommand, after a group
    // (`qelta config --host X get`) or after the command. Every level stores into `host`;
    // agreeing_host() refuses levels that disagree.
    void add_host_option(CLI::App& level) {
        level.add_option("--host", host, "Hub address (dotted IPv4 or host name)")
            ->capture_default_str();
    }

    // A group of commands (`config`, `dsp`, ...), which runs nothing itself.
    CLI::App* group(const std::string& name, const std::string& description) {
        CLI::App* sub = app.add_subcommand(name, description);
        sub->require_subcommand(1);
        add_host_option(*sub);
        return sub;
    }

    // A subcommand that runs `run` against the hub at --host.
    CLI::App* command(CLI::App& parent, const std::string& name, const std::string& description,
                      std::function<int()> run) {
        CLI::App* sub = parent.add_subcommand(name, description);
        add_host_option(*sub);
        sub->callback([this, run] { action = run; });
        return sub;
    }

    // A set command: reads the message as JSON, then sends it with `send`. For the settings
    // that can be read back (given `get`), the command also takes --merge: the current settings
    // are read first and only the members given change.
    template <class Message>
    void set_command(CLI::App& parent, const std::string& name, const std::string& description,
                     bool (*send)(TavroClient*, const Message*), const std::string& what,
                     bool (*get)(TavroClient*, Message*) = nullptr,
                     const std::string& get_what = "") {
        CLI::App* sub = command(parent, name, description, [=, this] {
            const Json given = read_message_input(input, message_type<Message>());
            Message message{};
            read_message(given, message); // refuses bad input before the hub is contacted
            Session session(host);
            if constexpr (Mergeable<Message>) {
                if (merge) {
                    check(get(session.handle(), &message), get_what);
                    merge_message(given, message);
                }
            }
            check(send(session.handle(), &message), what);
            return 0;
        });
        sub->add_option("--input,-i", input, "JSON file to read, - for standard input")
            ->capture_default_str();
        if (Mergeable<Message> && get != nullptr)
            sub->add_flag("--merge", merge,
                          "Read the current settings and change only the members given (entries "
                          "element by element); without it, members left out are zero");
    }

    // A get command: reads the message and prints it as JSON.
    template <class Message>
    void get_command(CLI::App& parent, const std::string& name, const std::string& description,
                     bool (*get)(TavroClient*, Message*), const std::string& what) {
        command(parent, name, description, [this, get, what] {
            Session session(host);
            Message message{};
            check(get(session.handle(), &message), what);
            print_json(message_json(message));
            return 0;
        });
    }

    void add_commands();
};

// --seconds: a finite number of seconds above 0 and up to kMaxSeconds.
CLI::Validator seconds_check() {
    return CLI::Validator(
        [](std::string& text) -> std::string {
            double value = 0;
            const char* end = text.data() + text.size();
            const auto result = std::from_chars(text.data(), end, value);
            if (result.ptr != end || result.ec != std::errc() || !std::isfinite(value) ||
                value <= 0 || value > kMaxSeconds)
                return text + " is not a number of seconds above 0 and up to " +
                       std::to_string(static_cast<long>(kMaxSeconds));
            return "";
        },
        "SECONDS");
}

// --samples: a whole number from 1 that fits 64 bits.
CLI::Validator samples_check() {
    return CLI::Validator(
        [](std::string& text) -> std::string {
            uint64_t value = 0;
            const char* end = text.data() + text.size();
            const auto result = std::from_chars(text.data(), end, value);
            if (result.ptr != end || result.ec != std::errc() || value == 0)
                return text + " is not a whole number from 1 to 18446744073709551615";
            return "";
        },
        "COUNT");
}

void Cli::add_commands() {
    app.require_subcommand(1);
    // Accepted before the subcommand as well: `qelta --host 10.0.0.5 config get`.
    add_host_option(app);
    app.set_version_flag("--version", std::string("qelta ") + QELTA_PROJECT_VERSION +
                                          ", library interface version " +
                                          std::to_string(qelta_getversion()));

    command(app, "device-info", "Print the 92-byte device-information record as hex", [this] {
        Session session(host);
        DeviceInfo info{};
        check(qelta_get_device_info(session.handle(), &info), "get device information");
        std::printf("%s\n", hex_text(info.bytes, sizeof info.bytes).c_str());
        return 0;
    });
    get_command<SensorInfo>(app, "sensor-info", "Print the sensor information as JSON",
                            qelta_get_sensor_info, "get sensor information");
    get_command<LossStats>(app, "loss-stats", "Print the loss statistics as JSON",
                           qelta_get_loss_stats, "get loss statistics");

    CLI::App* config = group("config", "Read or write the configuration");
    get_command<Config>(*config, "get", "Print the configuration as JSON", qelta_get_config,
                        "get configuration");
    set_command<Config>(*config, "set", "Write the configuration from JSON", qelta_set_config,
                        "set configuration", qelta_get_config, "get configuration");

    CLI::App* dsp = group("dsp", "Read or write the DSP parameters");
    get_command<DspParameters>(*dsp, "get", "Print the DSP parameters as JSON",
                               qelta_get_dsp_parameters, "get DSP parameters");
    set_command<DspParameters>(*dsp, "set", "Write the DSP parameters from JSON",
                               qelta_set_dsp_parameters, "set DSP parameters",
                               qelta_get_dsp_parameters, "get DSP parameters");

    CLI::App* blocks = group("filterblocks", "Read or write the filter-block settings");
    get_command<FilterblockSettings>(*blocks, "get", "Print the filter-block settings as JSON",
                                     qelta_get_filterblock_settings, "get filter-block settings");
    set_command<FilterblockSettings>(*blocks, "set", "Write the filter-block settings from JSON",
                                     qelta_set_filterblock_settings, "set filter-block settings",
                                     qelta_get_filterblock_settings, "get filter-block settings");

    CLI::App* channels = group("channels", "Select the channels the hub streams");
    set_command<ChannelSelection>(*channels, "set", "Write the channel selection from JSON",
                                  qelta_select_channels, "select channels");

    set_command<SensorControl>(app, "sensor-control", "Send a sensor-control message from JSON",
                               qelta_sensor_control, "send sensor control");

    command(app, "heartbeat", "Send a heartbeat and wait for the hub's answer", [this] {
        Session session(host);
        check(qelta_send_heartbeat(session.handle()), "send heartbeat");
        // A heartbeat's answer changes nothing a caller can see, but every call that waits for
        // its own response also waits for each response still due, the heartbeat's included,
        // within the response timeout. Reading the device information, which changes nothing on
        // the hub, therefore succeeds once the hub has answered both, and otherwise fails with
        // the library's timeout text naming the command left unanswered.
        DeviceInfo info{};
        check(qelta_get_device_info(session.handle(), &info), "heartbeat");
        return 0;
    });

    CLI::App* control = group("stream-control", "Start or stop streaming");
    command(*control, "start", "Ask the hub to start streaming", [this] {
        Session session(host);
        check(qelta_start_stop_stream(session.handle(), 1), "start streaming");
        return 0;
    });
    command(*control, "stop", "Ask the hub to stop streaming", [this] {
        Session session(host);
        check(qelta_start_stop_stream(session.handle(), 0), "stop streaming");
        return 0;
    });

    CLI::App* boot = command(
        app, "bootloader", "Make the hub jump to its bootloader (asks for confirmation)", [this] {
            if (!force) {
                if (isatty(STDIN_FILENO) != 1)
                    throw InputError("bootloader: standard input is not a terminal; give --force "
                                     "to jump without confirmation");
                std::fprintf(stderr, "Jump to the bootloader of the hub at %s? [y/N] ",
                             host.c_str());
                std::string answer;
                std::getline(std::cin, answer);
                if (answer != "y" && answer != "yes") {
                    std::fprintf(stderr, "qelta: bootloader: not confirmed, nothing sent\n");
                    return 1;
                }
            }
            Session session(host);
            check(qelta_jump_to_bootloader(session.handle()), "jump to bootloader");
            return 0;
        });
    boot->add_flag("--force,-y", force, "Jump without asking");

    CLI::App* receive = command(app, "stream", "Receive sample streams and write them out", [this] {
        stream.host = host;
        return run_stream(stream);
    });
    receive
        ->add_option("--stream,-s", stream.streams,
                     "Stream to receive as KIND:INDEX (kind 0..6, index 0..3); repeatable")
        ->required()
        ->allow_extra_args(false);
    receive
        ->add_option("--seconds", stream.seconds,
                     "Receive for this many seconds, above 0 and up to 1000000 (default 5; with "
                     "--samples, a time limit, default 10)")
        ->check(seconds_check());
    receive
        ->add_option("--samples,-n", stream.samples,
                     "Stop after this many samples of every stream; falling short is an error")
        ->check(samples_check());
    receive->add_flag("--select", stream.select,
                      "First set the hub's channel selection to exactly the --stream streams "
                      "(at most 4); the hub keeps it");
    receive->add_option("--format,-f", stream.format, "csv or raw (the samples' bytes)")
        ->check(CLI::IsMember({"csv", "raw"}))
        ->capture_default_str();
    receive
        ->add_option("--words", stream.words,
                     "How CSV shows each 4-byte little-endian word: f32, i32 or hex")
        ->check(CLI::IsMember({"f32", "i32", "hex"}))
        ->capture_default_str();
    receive
        ->add_option("--output,-o", stream.output,
                     "File to write, - for standard output; an existing file is replaced, but "
                     "only once the hub has been reached")
        ->capture_default_str();
}

// The deepest command the parser entered, for a usage error that concerns it.
const CLI::App* entered_command(const CLI::App& app) {
    for (const CLI::App* sub : app.get_subcommands())
        return entered_command(*sub);
    return &app;
}

// For a command that needs a subcommand and was given a word that names none, the message naming
// that word and the subcommands there are; empty when no such word follows the command.
std::string unknown_subcommand_message(const CLI::App& app) {
    const CLI::App* command = entered_command(app);
    // Only a word right after the command is taken for a subcommand: a later one may be the
    // value of an option the command does not have.
    const std::vector<std::string> rest = command->remaining();
    if (rest.empty() || rest.front().empty() || rest.front()[0] == '-') return "";
    const std::string& word = rest.front();
    std::string path;
    for (const CLI::App* at = command; at != nullptr; at = at->get_parent())
        path = at->get_name() + (path.empty() ? "" : " " + path);
    std::string names;
    for (const CLI::App* sub : command->get_subcommands({}))
        names += (names.empty() ? "" : ", ") + sub->get_name();
    return "Unknown command: " + path + " " + word + " (the commands of " + path + ": " + names +
           ")";
}

// The --host addresses given at the levels of the parsed command line, outermost first, or an
// empty text when they agree; otherwise the usage error naming the two that differ.
std::string host_disagreement(const CLI::App& parsed) {
    std::string first;
    for (const CLI::App* level = &parsed; level != nullptr;) {
        const CLI::Option* option = level->get_option_no_throw("--host");
        if (option != nullptr && option->count() > 0) {
            const std::string given = option->results().back();
            if (first.empty())
                first = given;
            else if (given != first)
                return "--host: given as " + first + " and as " + given + "; give one address";
        }
        const std::vector<CLI::App*> entered = level->get_subcommands();
        level = entered.empty() ? nullptr : entered.front();
    }
    return "";
}

} // namespace

int main(int argc, char** argv) {
    Cli cli;
    cli.add_commands();
    try {
        cli.app.parse(argc, argv);
    } catch (const CLI::RequiredError& error) {
        // "A subcommand is required" after a word that is no subcommand: name the word.
        const std::string unknown = unknown_subcommand_message(cli.app);
        if (unknown.empty()) return cli.app.exit(error) == 0 ? 0 : 2;
        std::fprintf(stderr, "%s\nRun with --help for more information.\n", unknown.c_str());
        return 2;
    } catch (const CLI::ParseError& error) {
        // --help and --version end here with status 0; every other code is a usage error.
        return cli.app.exit(error) == 0 ? 0 : 2;
    }
    if (const std::string disagreement = host_disagreement(cli.app); !disagreement.empty()) {
        std::fprintf(stderr, "%s\nRun with --help for more information.\n", disagreement.c_str());
        return 2;
    }
    try {
        return cli.action ? cli.action() : 2;
    } catch (const InputError& error) {
        std::fprintf(stderr, "qelta: %s\n", error.what());
        return 2;
    } catch (const std::exception& error) {
        std::fprintf(stderr, "qelta: %s\n", error.what());
        return 1;
    }
}
