// qelta: drives a sensor hub from the shell, one subcommand per row of the command list, plus
// `stream`.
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
#include <pelkqelta/detail/command_list.hpp>
#include <string>
#include <string_view>
#include <type_traits>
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

// The command list's entry for a column without a message.
struct None;

template <class Message>
using ReadFunction = bool (*)(TavroClient*, Message*);

// The C function of the Read named `row` in the command list, when it reads a `Message`; null
// for None: a Write's read-back, which --merge reads first.
template <class Message>
constexpr ReadFunction<Message> read_function(std::string_view row) {
#define QELTA_READ_FUNCTION(NAME, code, text, reply, request, answer, kind, read_back, c_function, \
                            ...)                                                                   \
    if constexpr (std::is_same_v<Message, answer>) {                                               \
        if (row == #NAME) return &c_function;                                                      \
    }
    PELKQELTA_REQUESTS(QELTA_READ_FUNCTION)
#undef QELTA_READ_FUNCTION
    return nullptr;
}

// The display name of the row `row` of the command list, "" for None.
constexpr const char* display_name(std::string_view row) {
#define QELTA_DISPLAY_NAME(NAME, code, text, ...)                                                  \
    if (row == #NAME) return text;
    PELKQELTA_REQUESTS(QELTA_DISPLAY_NAME)
#undef QELTA_DISPLAY_NAME
    return "";
}

// The help line of the subcommand group `name` (PELKQELTA_CLI_GROUPS), or null.
const char* group_help(std::string_view name) {
#define QELTA_GROUP_HELP(group, help)                                                              \
    if (name == group) return help;
    PELKQELTA_CLI_GROUPS(QELTA_GROUP_HELP)
#undef QELTA_GROUP_HELP
    return nullptr;
}

// A read's answer on standard output: a message as JSON, the device-information record as hex.
template <class Message>
void print_answer(const Message& message) {
    print_json(message_json(message));
}
void print_answer(const DeviceInfo& info) {
    std::printf("%s\n", hex_text(info.bytes, sizeof info.bytes).c_str());
}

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

    // A get command: reads the message and prints it (print_answer).
    template <class Message>
    void get_command(CLI::App& parent, const std::string& name, const std::string& description,
                     bool (*get)(TavroClient*, Message*), const std::string& what) {
        command(parent, name, description, [this, get, what] {
            Session session(host);
            Message message{};
            check(get(session.handle(), &message), what);
            print_answer(message);
            return 0;
        });
    }

    // A command without message or answer. One that sends without waiting (Reply Empty) then
    // waits for the answer: a heartbeat's answer changes nothing a caller can see, but every call
    // that waits for its own response also waits for each response still due, within the
    // response timeout. Reading the device information, which changes nothing on the hub,
    // therefore succeeds once the hub has answered both, and otherwise fails with the library's
    // timeout text naming the command left unanswered. One that `confirms` asks on the terminal
    // first, unless --force is given.
    void plain_command(CLI::App& parent, const std::string& name, const std::string& description,
                       bool (*run)(TavroClient*), const std::string& what, bool waits,
                       bool confirms) {
        CLI::App* sub = command(parent, name, description, [this, run, what, waits, confirms] {
            if (confirms && !jump_confirmed()) return 1;
            Session session(host);
            check(run(session.handle()), what);
            if (!waits) {
                DeviceInfo info{};
                check(qelta_get_device_info(session.handle(), &info), what);
            }
            return 0;
        });
        if (confirms) sub->add_flag("--force,-y", force, "Jump without asking");
    }
    // Whether to jump to the bootloader: --force, or "y" typed on the terminal.
    bool jump_confirmed() const {
        if (force) return true;
        if (isatty(STDIN_FILENO) != 1)
            throw InputError("bootloader: standard input is not a terminal; give --force to jump "
                             "without confirmation");
        std::fprintf(stderr, "Jump to the bootloader of the hub at %s? [y/N] ", host.c_str());
        std::string answer;
        std::getline(std::cin, answer);
        if (answer == "y" || answer == "yes") return true;
        std::fprintf(stderr, "qelta: bootloader: not confirmed, nothing sent\n");
        return false;
    }

    // The two subcommands of a switch: start and stop.
    void switch_commands(CLI::App& group, bool (*run)(TavroClient*, uint8_t),
                         const std::string& what) {
        for (const bool on : {true, false}) {
            const std::string verb = on ? "start" : "stop";
            command(group, verb, "Ask the hub to " + verb + " " + what,
                    [this, run, on, verb, what] {
                        Session session(host);
                        check(run(session.handle(), on ? 1 : 0), verb + " " + what);
                        return 0;
                    });
        }
    }

    // The App where the subcommand of the words `cli` ("group command" or "command") goes, made
    // on first use for a group, and the subcommand's own name.
    std::pair<CLI::App*, std::string> place(std::string_view cli) {
        const size_t space = cli.find(' ');
        if (space == std::string_view::npos) return {&app, std::string(cli)};
        return {group_named(std::string(cli.substr(0, space))), std::string(cli.substr(space + 1))};
    }
    CLI::App* group_named(const std::string& name) {
        for (CLI::App* made : app.get_subcommands({}))
            if (made->get_name() == name) return made;
        const char* help = group_help(name);
        if (help == nullptr) throw std::logic_error("the command list has no help for " + name);
        return group(name, help);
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

    // One subcommand per row of the command list, by how the row is offered. The jump to the
    // bootloader asks for confirmation first.
#define QELTA_CLI_ROW(NAME, code, text, reply, request, answer, kind, read_back, c_function,       \
                      cpp_method, py_method, argument, cli, summary, help)                         \
    {                                                                                              \
        const auto [parent, leaf] = place(cli);                                                    \
        QELTA_CLI_##kind(NAME, text, reply, request, answer, read_back, c_function, cpp_method,    \
                         cli, help)                                                                \
    }
#define QELTA_CLI_Read(NAME, text, reply, request, answer, read_back, c_function, cpp_method, cli, \
                       help)                                                                       \
    get_command<answer>(*parent, leaf, help, &c_function, text);
#define QELTA_CLI_Write(NAME, text, reply, request, answer, read_back, c_function, cpp_method,     \
                        cli, help)                                                                 \
    static_assert(std::string_view(#read_back) == "None" || Mergeable<request>,                    \
                  "a set that is read back merges");                                               \
    set_command<request>(*parent, leaf, help, &c_function, text,                                   \
                         read_function<request>(#read_back), display_name(#read_back));
#define QELTA_CLI_Command(NAME, text, reply, request, answer, read_back, c_function, cpp_method,   \
                          cli, help)                                                               \
    plain_command(*parent, leaf, help, &c_function, text, std::string_view(#reply) != "Empty",     \
                  std::string_view(#NAME) == "JUMP_TO_BOOTLOADER");
#define QELTA_CLI_Switch(NAME, text, reply, request, answer, read_back, c_function, cpp_method,    \
                         cli, help)                                                                \
    switch_commands(*group(leaf, help), &c_function, #cpp_method);
    PELKQELTA_REQUESTS(QELTA_CLI_ROW)
#undef QELTA_CLI_ROW
#undef QELTA_CLI_Read
#undef QELTA_CLI_Write
#undef QELTA_CLI_Command
#undef QELTA_CLI_Switch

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
