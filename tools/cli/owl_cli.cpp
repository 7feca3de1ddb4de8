#include "owl_cli.h"

#include <CLI/CLI.hpp>

#include <algorithm>
#include <iostream>
#include <iterator>
#include <memory>
#include <optional>
#include <utility>

#include "command.h"
#include "completion.h"
#include "extra_words.h"
#include "help_format.h"
#include "human_output.h"
#include "kiv/version.h"
#include "platform/console.h"

namespace kiv::owl_cli {
namespace {

// Everything after "--exec" in a listen command line is the program and its own arguments, which
// owl must not read as options of its own.
std::vector<std::string> split_exec(std::vector<std::string>& args) {
    const auto listen = std::find(args.begin(), args.end(), "listen");
    if (listen == args.end()) return {};
    const auto exec = std::find(listen, args.end(), "--exec");
    if (exec == args.end()) return {};
    std::vector<std::string> program(exec + 1, args.end());
    args.erase(exec + 1, args.end());
    return program;
}

// The first word that is neither an option nor its value: the command the user named, if any.
std::optional<std::string> command_word(const CLI::App& app, const std::vector<std::string>& args) {
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& arg = args[i];
        if (arg == "--") return i + 1 < args.size() ? std::optional(args[i + 1]) : std::nullopt;
        if (!arg.starts_with('-') || arg == "-") return arg;
        const CLI::Option* option = app.get_option_no_throw(arg.substr(0, arg.find('=')));
        if (option != nullptr && option->get_type_size() != 0 && arg.find('=') == std::string::npos) ++i;
    }
    return std::nullopt;
}

// The first "--word" the command does not know, with the option meant when one is close
// ("--onlin-only" is --online-only); none when every option is known.
std::optional<std::string> unknown_option(const CLI::App& command, const std::vector<std::string>& args) {
    std::vector<std::string> names;
    for (const CLI::Option* option : command.get_options()) {
        for (const std::string& name : option->get_lnames()) names.push_back("--" + name);
    }
    for (const std::string& arg : args) {
        if (arg == "--") break;
        if (!arg.starts_with("--")) continue;
        const std::string name = arg.substr(0, arg.find('='));
        if (command.get_option_no_throw(name) != nullptr) continue;
        const auto close = closest_command(name, names);
        return "owl: unknown option '" + shown_safely(name) + "'" +
               (close ? "; did you mean '" + *close + "'?" : " (see owl help " + command.get_name() + ")") + "\n";
    }
    return std::nullopt;
}

// What owl's own help shows: its options and the notes below the list of commands.
void describe_owl(CLI::App& app) {
    app.formatter(std::make_shared<HelpFormatter>());
    app.set_help_flag("-h,--help", "Show this help and exit");
    app.set_version_flag("--version", "owl " + std::string(version()), "Show the version and exit");
    app.require_subcommand(1);
    app.footer(
        "Run \"owl help COMMAND\" for the arguments, options and examples of a command.\n"
        "Standard output carries a command's data (with --json, its records); remarks,\n"
        "refusals and hints go to standard error, and a command that exits 1 or 2\n"
        "prints nothing else on standard output.\n\n" +
        help_notes({"owl send scout \"build finished\"", "owl list --online-only", "owl listen scout",
                    "owl doctor --fix"},
                   {{"0", "The command did its work."},
                    {"1", "It ran, but its outcome says otherwise: no such perch, an empty message, a doctor "
                          "check that failed."},
                    {"2", "A usage error (an invalid id among them) or an error result, with a one-line message "
                          "on standard error."}},
                   {{"KIV_HOME",
                     "The kiv home, when set and not empty. Otherwise $XDG_DATA_HOME/kiv when that is an absolute "
                     "path, else $HOME/.local/share/kiv; on Windows %LOCALAPPDATA%\\kiv, else "
                     "%USERPROFILE%\\AppData\\Local\\kiv."},
                    {"OWL", "The agent you are: the sender of send and ring, the agent of inbox, whoami and mcp."},
                    {"LIVE", "Checked by doctor, beside OWL, as part of an agent's environment."},
                    {"NO_COLOR", "Set and not empty: doctor prints no colour unless told --color always."},
                    {"TERM", "\"dumb\": no colour either."},
                    {"PATH", "Where doctor finds git and listen --exec its program."}}));
}

// Each command's part of the line and what runs it, once defined.
using Handlers = std::vector<std::pair<const CLI::App*, CommandHandler>>;

// Every command by its name and summary; defined (its arguments, options and help) only the one
// named, or all of them when `all` says so.
Handlers add_commands(CLI::App& app, bool all, const std::optional<std::string>& named) {
    Handlers handlers;
    for (const Command& command : commands()) {
        CLI::App* part = app.add_subcommand(command.name, command.summary);
        if (all || named == command.name) handlers.emplace_back(part, command.define(*part));
    }
    return handlers;
}

// What is wrong with the line, as the user wrote it rather than as CLI11 words it.
int refuse_line(const CLI::App& app, const CLI::ParseError& error, const std::vector<std::string>& args,
                std::ostream& err) {
    std::string message = error.what();
    if (const auto end = message.find('\n'); end != std::string::npos) message.resize(end);
    const auto parsed = app.get_subcommands();
    if (!parsed.empty()) {
        if (const auto unknown = unknown_option(*parsed.front(), args)) {
            err << *unknown;
            return EXIT_ERROR;
        }
        // Most often a message given without quotes, which CLI11 would name backwards.
        if (dynamic_cast<const CLI::ExtrasError*>(&error) != nullptr) {
            if (const auto extra = extra_words_text(*parsed.front(), args)) {
                err << *extra;
                return EXIT_ERROR;
            }
        }
    }
    err << "owl: " << message << " (see owl " << (parsed.empty() ? "--help" : "help " + parsed.front()->get_name())
        << ")\n";
    return EXIT_ERROR;
}

// Reads the line into `app`; the exit status when that ends the run (help, the version, a line
// that is wrong).
std::optional<int> parse_line(CLI::App& app, const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
    std::vector<std::string> owned{"owl"};
    owned.insert(owned.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& arg : owned) argv.push_back(arg.data());
    try {
        app.parse(static_cast<int>(argv.size()), argv.data());
    } catch (const CLI::Success& done) {  // --help or --version
        return app.exit(done, out, err);
    } catch (const CLI::ParseError& error) {
        return refuse_line(app, error, args, err);
    }
    return std::nullopt;
}

// Runs the command the line named.
int run_parsed(const Handlers& handlers, const CommandIo& io) {
    int status = EXIT_ERROR;
    try {
        for (const auto& [part, handler] : handlers) {
            if (part->parsed()) {
                status = handler(io);
                break;
            }
        }
    } catch (const std::exception& error) {  // a FatalError, or the system refusing a thread or memory
        io.err << "owl: " << error.what() << "\n";
        return EXIT_ERROR;
    }
    // Output that could not be written (a full disk, a closed pipe) is a failure, whatever the outcome.
    if (!io.out.flush()) {
        io.err << "owl: cannot write to standard output\n";
        return EXIT_ERROR;
    }
    return status;
}

}  // namespace

std::string unknown_command(const CLI::App& app, const std::string& word) {
    std::vector<std::string> names;
    for (const CLI::App* command : visible_commands(app)) names.push_back(command->get_name());
    const auto suggestion = closest_command(word, names);
    return "owl: unknown command '" + word + "'" +
           (suggestion ? "; did you mean '" + *suggestion + "'?" : " (see owl --help)") + "\n";
}

std::string help_text(const CLI::App& app, const CLI::App* command) {
    if (command == nullptr) return app.get_formatter()->make_help(&app, "owl", CLI::AppFormatMode::Normal);
    return command->get_formatter()->make_help(command, "owl " + command->get_name(), CLI::AppFormatMode::Normal);
}

std::string message_body(const std::string& argument, std::istream& in, std::ostream& err) {
    if (argument != "-") return argument;
    if (stdin_is_terminal()) {
        err << "reading the message from standard input; end it with " << end_of_input_keys() << "\n";
        err.flush();
    }
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

int run(const std::vector<std::string>& given, std::istream& in, std::ostream& out, std::ostream& err) {
    std::vector<std::string> args = given;
    CLI::App app{"Find, message, list, stop and diagnose the agents (owls) of this machine.", "owl"};
    describe_owl(app);

    // Only the command named is given its arguments and options (building them all is much of what
    // owl costs to start); the list of commands needs their names and summaries alone. Help and
    // completion look into every command, so they get them all.
    const bool completing = !args.empty() && args.front() == COMPLETE_COMMAND;
    const auto named = completing ? std::nullopt : command_word(app, args);
    const Handlers handlers = add_commands(app, completing || named == "help", named);

    if (completing) {
        return complete_words(app, std::vector<std::string>(args.begin() + 1, args.end()), out);
    }
    const std::vector<std::string> exec = split_exec(args);
    if (args.empty()) {  // a new user's first try: what owl can do
        err << help_text(app, nullptr);
        return EXIT_ERROR;
    }
    if (named && find_command(app, *named) == nullptr) {
        err << unknown_command(app, *named);
        return EXIT_ERROR;
    }
    if (const auto ended = parse_line(app, args, out, err)) return *ended;
    // The home the environment names, read when the command first asks for it.
    std::optional<Home> home;
    return run_parsed(handlers, CommandIo{in, out, err, app, exec, [&home]() -> const Home& {
                                              if (!home) home = home_from_environment();
                                              return *home;
                                          }});
}

}  // namespace kiv::owl_cli
