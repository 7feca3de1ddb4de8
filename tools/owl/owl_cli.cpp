#include "owl_cli.h"

#include <CLI/CLI.hpp>

#include <algorithm>
#include <iostream>
#include <iterator>
#include <memory>
#include <optional>
#include <sstream>

#include "common/files.h"
#include "common/perch_path.h"
#include "completion.h"
#include "help_format.h"
#include "human_output.h"
#include "kiv/doctor.h"
#include "kiv/errors.h"
#include "kiv/list.h"
#include "kiv/send.h"
#include "kiv/stop.h"
#include "kiv/version.h"
#include "kiv/whoami.h"
#include "home_commands.h"
#include "hook_command.h"
#include "mcp_command.h"
#include "no_perch_text.h"
#include "setup_command.h"
#include "platform/console.h"
#include "platform/env.h"
#include "receive_commands.h"

namespace kiv::owl_cli {
namespace {

// Prints the outcome as its JSON text and one line feed.
template <typename Outcome>
bool print_json(const Outcome& outcome, std::ostream& out, std::ostream& err) {
    const JsonText text = render_json(outcome);
    if (!text) {
        err << "owl: " << text.error() << "\n";
        return false;
    }
    out << *text << "\n";
    return true;
}

// --color: "always" and "never" are obeyed; "auto" colours a terminal unless NO_COLOR is set and not
// empty or the terminal says it is "dumb".
bool colour_wanted(const std::string& mode) {
    if (mode == "always") return true;
    if (mode == "never") return false;
    const auto no_color = env_var("NO_COLOR");
    return stdout_is_terminal() && (!no_color || no_color->empty()) && env_var("TERM") != "dumb";
}

struct Options {
    std::string target;
    std::string body = "-";
    std::optional<std::string> from;
    bool online_only = false;
    bool live_only = false;
    bool include_psyches = false;
    std::string id;
    bool all = false;
    bool fix = false;
    std::string color = "auto";
    bool json = false;
};

int send(const Options& options, std::istream& in, std::ostream& out, std::ostream& err) {
    const std::string body = message_body(options.body, in, err);
    const std::string from = options.from.value_or(env_var("OWL").value_or(""));
    const auto result = send_result(options.target, from, body);
    if (!result) {
        err << "owl: " << result.error() << "\n";
        return EXIT_ERROR;
    }
    if (options.json) {
        if (!print_json(*result, out, err)) return EXIT_ERROR;
    } else {
        out << (result->status == SendStatus::NoPerch ? no_perch_text(result->target) : send_text(*result)) << "\n";
    }
    const bool done = result->status == SendStatus::Sent || result->status == SendStatus::Queued;
    return done ? EXIT_DONE : EXIT_NOT_DONE;
}

int list(const Options& options, std::ostream& out, std::ostream& err) {
    const ListOutcome outcome = list_result(options.online_only, options.live_only, options.include_psyches);
    if (options.json) return print_json(outcome, out, err) ? EXIT_DONE : EXIT_ERROR;
    out << list_text(outcome);
    return EXIT_DONE;
}

int stop(const Options& options, bool id_given, std::ostream& out, std::ostream& err) {
    // Looked at before stopping, which clears or removes the perch.
    const bool no_perch = id_given && !options.all && is_single_path_component(options.id) &&
                          !directory_exists(flat_perch_path(options.id));
    const auto result = stop_result(id_given ? std::optional<std::string>(options.id) : std::nullopt, options.all);
    if (!result) {
        err << "owl: " << result.error() << "\n";
        return EXIT_ERROR;
    }
    if (options.json) {
        if (!print_json(*result, out, err)) return EXIT_ERROR;
    } else {
        out << (no_perch ? no_perch_text(options.id) + "\n" : stop_text(*result));
    }
    return no_perch ? EXIT_NOT_DONE : EXIT_DONE;
}

int whoami(const Options& options, std::ostream& out, std::ostream& err) {
    const auto result = whoami_result();
    if (!result) {
        err << "owl: " << result.error() << "\n";
        return EXIT_ERROR;
    }
    // The record says only whether the agent is live; an id with no perch at all is told apart here.
    const bool no_perch = !result->is_live && !directory_exists(perch_path(result->owl_id));
    if (options.json) {
        if (!print_json(*result, out, err)) return EXIT_ERROR;
    } else {
        out << (no_perch ? shown_safely(result->owl_id) + " (not live: " + no_perch_text(result->owl_id) + ")"
                         : whoami_text(*result))
            << "\n";
    }
    return no_perch ? EXIT_NOT_DONE : EXIT_DONE;
}

int doctor(const Options& options, std::ostream& out, std::ostream& err) {
    const DoctorOutcome outcome = doctor_result(options.fix);
    if (options.json) {
        if (!print_json(outcome, out, err)) return EXIT_ERROR;
    } else {
        out << doctor_text(outcome, colour_wanted(options.color));
    }
    return outcome.fail_count > 0 ? EXIT_NOT_DONE : EXIT_DONE;
}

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

std::string unknown_command(const CLI::App& app, const std::string& word) {
    std::vector<std::string> names;
    for (const CLI::App* command : visible_commands(app)) names.push_back(command->get_name());
    const auto suggestion = closest_command(word, names);
    return "owl: unknown command '" + word + "'" +
           (suggestion ? "; did you mean '" + *suggestion + "'?" : " (see owl --help)") + "\n";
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

std::string help_text(const CLI::App& app, const CLI::App* command) {
    if (command == nullptr) return app.get_formatter()->make_help(&app, "owl", CLI::AppFormatMode::Normal);
    return command->get_formatter()->make_help(command, "owl " + command->get_name(), CLI::AppFormatMode::Normal);
}

const HelpRow kHomeVariable{"KIV_HOME", "The kiv home (see owl --help)."};

}  // namespace

std::string message_body(const std::string& argument, std::istream& in, std::ostream& err) {
    if (argument != "-") return argument;
    if (stdin_is_terminal()) {
        err << "reading the message from standard input; end it with " << end_of_input_keys() << "\n";
        err.flush();
    }
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

int run(const std::vector<std::string>& given, std::istream& in, std::ostream& out, std::ostream& err) {
    Options options;
    std::vector<std::string> args = given;
    ListenArgs listen_args;
    InboxArgs inbox_args;
    RingArgs ring_args;
    McpArgs mcp_args;
    HookArgs hook_args;
    SetupArgs setup_args;
    ForgetArgs forget_args;
    std::string help_topic;

    CLI::App app{"Find, message, list, stop and diagnose the agents (owls) of this machine.", "owl"};
    app.formatter(std::make_shared<HelpFormatter>());
    app.set_help_flag("-h,--help", "Show this help and exit");
    app.set_version_flag("--version", "owl " + std::string(version()), "Show the version and exit");
    app.require_subcommand(1);
    app.footer(
        "Run \"owl help COMMAND\" for the arguments, options and examples of a command.\n\n" +
        help_notes({"owl send scout \"build finished\"", "owl list --online-only", "owl listen scout",
                    "owl doctor --fix"},
                   {{"0", "The command did its work."},
                    {"1", "It ran, but its outcome says otherwise: no such perch, an empty message, a doctor "
                          "check that failed."},
                    {"2", "A usage error or an error result, with a one-line message on standard error."}},
                   {{"KIV_HOME",
                     "The kiv home, when set and not empty. Otherwise $XDG_DATA_HOME/kiv when that is an absolute "
                     "path, else $HOME/.local/share/kiv; on Windows %LOCALAPPDATA%\\kiv, else "
                     "%USERPROFILE%\\AppData\\Local\\kiv."},
                    {"OWL", "The agent you are: the sender of send and ring, the agent of inbox, whoami and mcp."},
                    {"LIVE", "Checked by doctor, beside OWL, as part of an agent's environment."},
                    {"NO_COLOR", "Set and not empty: doctor prints no colour unless told --color always."},
                    {"TERM", "\"dumb\": no colour either."},
                    {"PATH", "Where doctor finds git and listen --exec its program."}}));

    CLI::App* send_command = app.add_subcommand("send", "Send a message to an agent, directly or into its spool");
    send_command->add_option("TARGET", options.target, "Id of the receiving agent")->required();
    send_command->add_option("BODY", options.body, "The message; omitted or \"-\" reads standard input");
    send_command->add_option("--from", options.from, "Sender id (default: $OWL, else empty)")->option_text("ID");
    send_command->add_flag("--json", options.json, "Print the outcome as JSON");
    send_command->footer(help_notes(
        {"owl send scout \"build finished\"", "echo \"multi-line body\" | owl send scout --from boss"},
        {{"0", "Sent, or queued for an agent that is not running."},
         {"1", "No perch named TARGET, or the message is empty."},
         {"2", "A usage error or an error result; also when standard output cannot be written, though the "
               "message may have been delivered all the same."}},
        {{"OWL", "The sender when --from is not given."}, kHomeVariable}));

    CLI::App* list_command = app.add_subcommand("list", "List the agents, online and offline");
    list_command->add_flag("--online-only", options.online_only, "Leave out offline agents");
    list_command->add_flag("--live-only", options.live_only, "Only agents in the live state");
    list_command->add_flag("--include-psyches", options.include_psyches, "Also list psyches");
    list_command->add_flag("--json", options.json, "Print the outcome as JSON");
    list_command->footer(help_notes({"owl list", "owl list --online-only --json"},
                                    {{"0", "Listed (\"no agents\" when there are none)."},
                                     {"2", "A usage error or an error result."}},
                                    {kHomeVariable}));

    CLI::App* stop_command = app.add_subcommand("stop", "Stop one agent, or all of them, and clear their perches");
    CLI::Option* id_option = stop_command->add_option("ID", options.id, "Id of the agent to stop");
    stop_command->add_flag("--all", options.all, "Stop every agent");
    stop_command->add_flag("--json", options.json, "Print the outcome as JSON");
    stop_command->footer(help_notes({"owl stop scout", "owl stop --all --json"},
                                    {{"0", "Stopped the agent, or every agent (\"nothing to stop\" when there was none)."},
                                     {"1", "No perch named ID."},
                                     {"2", "A usage error (neither ID nor --all, an invalid id) or an error result."}},
                                    {kHomeVariable}));

    CLI::App* doctor_command = app.add_subcommand("doctor", "Diagnose the installation");
    doctor_command->add_flag("--fix", options.fix, "Repair what can be repaired");
    doctor_command->add_option("--color", options.color, "Colour the marks: auto (on a terminal; the default), always or never")
        ->option_text("WHEN")
        ->check(CLI::IsMember({"auto", "always", "never"}));
    doctor_command->add_flag("--json", options.json, "Print the outcome as JSON");
    doctor_command->footer(help_notes(
        {"owl doctor", "owl doctor --fix --json"},
        {{"0", "No check failed (warnings may remain)."},
         {"1", "A check failed."},
         {"2", "A usage error or an error result."}},
        {{"OWL, LIVE", "Checked to be set, as in an agent's environment."},
         {"NO_COLOR", "Set and not empty: no colour with --color auto."},
         {"TERM", "\"dumb\": no colour with --color auto."},
         {"PATH", "Where git is found for the check of the tracked agents."},
         kHomeVariable}) +
        "\nWhat each check looks at, what its lines mean and what to do about them:\n"
        "docs/doctor.md, installed with the documentation (share/doc/kiv/docs).\n"
        "What repairs or creates what a check misses:\n"
        "  owl init                lay the home out (the directories it wants)\n"
        "  owl doctor --fix        remove stale markers, rows, pid files, perches\n"
        "  owl stop ID             end an agent and clear its perch\n"
        "  owl forget ID           remove the perch of an agent that is not running\n"
        "  owl hook session-start  a coding agent's start-up hook (sets OWL, LIVE)");

    CLI::App* listen_app = app.add_subcommand(
        "listen", "Be the agent ID: hold its perch and take its messages until interrupted");
    listen_app->add_option("ID", listen_args.id, "Id of the agent to be (a flat id)")->required();
    listen_app->add_option("--state", listen_args.state, "listener (default), live or capsule")->option_text("STATE");
    listen_app->add_option("--listen", listen_args.address,
                           "Literal address to listen on (default 127.0.0.1 with a free port)")
        ->option_text("ADDRESS");
    listen_app->add_option("--parent-pid", listen_args.parent_pid,
                           "Process id of a parent that keeps the agent online while it runs")
        ->option_text("PID");
    listen_app->add_option("--exec-timeout", listen_args.exec_timeout_seconds,
                           "Seconds a program given with --exec may take per message (default 60)")
        ->option_text("SECONDS");
    bool exec_given = false;
    listen_app->add_flag("--exec", exec_given,
                         "Hand each message to PROGRAM (the rest of the line) instead of printing it")
        ->option_text("PROGRAM [ARGS...]");
    listen_app->add_flag("--json", listen_args.json, "Print each message as one JSON line");
    listen_app->footer(help_notes(
        {"owl listen scout", "owl listen scout --json", "owl listen reviewer --exec ./review.sh"},
        {{"0", "Ended by Ctrl+C, SIGTERM, SIGHUP or a closed console, or told to stop by owl stop."},
         {"2", "A usage error, a perch that could not be held, or standard output that could not be written."}},
        {{"PATH", "Where the program given with --exec is found, when it is given by name."},
         {"OWL_ID, OWL_FROM, OWL_VIA",
          "Set for the program given with --exec: the agent's id, the sender and how the message came (tcp or "
          "spool)."},
         kHomeVariable}));

    CLI::App* ring_app = app.add_subcommand("ring", "Ask an agent and wait for its answer");
    ring_app->add_option("TARGET", ring_args.target, "Id of the agent to ask")->required();
    ring_app->add_option("BODY", ring_args.body, "The question; omitted or \"-\" reads standard input");
    ring_app->add_option("--from", ring_args.from, "Sender id (default: $OWL, else empty)")->option_text("ID");
    ring_app->add_option("--timeout", ring_args.timeout_seconds, "Seconds to wait for the answer (default 30)")
        ->option_text("SECONDS");
    ring_app->add_flag("--json", ring_args.json, "Print the outcome as JSON");
    ring_app->footer(help_notes(
        {"owl ring reviewer \"ready?\"", "answer=$(owl ring reviewer \"ready?\" --timeout 60)"},
        {{"0", "Answered: the answer, and only the answer, is on standard output."},
         {"1", "Queued for an agent that is not running (no answer), no perch named TARGET, or the question is "
               "empty: said on standard error (with --json the record is on standard output)."},
         {"2", "A usage error, no answer within the timeout, or an error result."}},
        {{"OWL", "The sender when --from is not given."}, kHomeVariable}));

    CLI::App* inbox_app = app.add_subcommand("inbox", "Show the messages waiting in an agent's spool");
    inbox_app->add_option("ID", inbox_args.id, "Id of the agent (default: $OWL)");
    inbox_app->add_flag("--peek", inbox_args.peek, "Leave the messages pending");
    inbox_app->add_option("--limit", inbox_args.limit, "Show at most N messages (N at least 1)")
        ->option_text("N")
        ->check(CLI::PositiveNumber);
    inbox_app->add_flag("--json", inbox_args.json, "Print each message as one JSON line");
    inbox_app->footer(help_notes(
        {"owl inbox", "owl inbox scout --peek --json"},
        {{"0", "Shown and taken (left pending with --peek), or none waiting."},
         {"1", "No perch named ID."},
         {"2", "A usage error (no ID and no OWL, an invalid id), a spool that cannot be read, or standard output "
               "that could not be written."}},
        {{"OWL", "The agent when ID is not given."}, kHomeVariable}));

    CLI::App* whoami_app = app.add_subcommand("whoami", "Show the agent named by $OWL and whether it is live");
    whoami_app->add_flag("--json", options.json, "Print the outcome as JSON");
    whoami_app->footer(help_notes({"owl whoami", "OWL=scout owl whoami --json"},
                                  {{"0", "Shown."},
                                   {"1", "Shown, but there is no perch named $OWL."},
                                   {"2", "OWL is not set or not a valid id, or a usage error."}},
                                  {{"OWL", "The agent you are."}, kHomeVariable}));

    CLI::App* mcp_app = app.add_subcommand(
        "mcp", "Serve kiv to a coding agent as an MCP server over standard input and output");
    mcp_app->add_option("--id", mcp_args.id, "The agent's own id: sender and inbox owner (default: $OWL)")
        ->option_text("ID");
    mcp_app->add_flag("--allow-stop", mcp_args.allow_stop, "Offer the stop tool, which ends processes");
    mcp_app->add_flag("--allow-fix", mcp_args.allow_fix, "Let the doctor tool repair");
    mcp_app->add_flag("--no-hold", mcp_args.no_hold,
                      "Serve the tools without holding the agent's perch (nothing is pushed then)");
    mcp_app->add_flag("--channel", mcp_args.channel,
                      "Push each arriving message into the session as a Claude Code channel notification");
    mcp_app->add_option("--allow-from", mcp_args.allow_from,
                        "With --channel, push only this sender's messages (repeatable); the rest wait in the inbox")
        ->option_text("ID")
        ->allow_extra_args(false);
    mcp_app->footer(help_notes({"owl mcp --id reviewer", "owl mcp --id reviewer --channel --allow-from boss",
                                "owl mcp --id reviewer --allow-stop"},
                               {{"0", "Standard input closed, or the server was interrupted."},
                                {"2", "A usage error, the agent already live in another process, or standard output "
                                      "that could not be written."}},
                               {{"OWL", "The agent's id when --id is not given."}, kHomeVariable}));

    CLI::App* hook_app = app.add_subcommand(
        "hook", "Run as a coding agent's host hook: hand the agent its waiting messages (Claude Code's hooks)");
    hook_app->add_option("EVENT", hook_args.event, "session-start, user-prompt-submit or stop")->required();
    hook_app->add_option("--id", hook_args.id, "The agent (default: $OWL)")->option_text("ID");
    hook_app->footer(help_notes(
        {"owl hook session-start --id reviewer", "owl hook stop --id reviewer"},
        {{"0", "Done: the messages waiting, if any, were printed as the host takes them (and taken)."},
         {"1", "It failed (an unknown event, a home that cannot be used, standard output that could not be "
               "written): never 2, which hosts take as blocking."}},
        {{"OWL", "The agent when --id is not given."},
         {"CLAUDE_ENV_FILE", "At session start, OWL and LIVE are appended to it for the session's commands."},
         kHomeVariable}));

    CLI::App* setup_app = app.add_subcommand(
        "setup", "Set the current project up so that a coding agent's sessions are agents (claude-code, codex)");
    setup_app->add_option("HOST", setup_args.host, "claude-code or codex")->required();
    setup_app->add_option("--id", setup_args.id, "The sessions' agent id (default: $OWL, else the directory's name)")
        ->option_text("ID");
    setup_app->add_flag("--channel", setup_args.channel, "Have the server push messages into the session (channels)");
    setup_app->add_flag("--print", setup_args.print, "Print the files as they would be; write nothing");
    setup_app->footer(help_notes({"owl setup claude-code --id reviewer", "owl setup claude-code --print",
                                  "owl setup codex --id reviewer"},
                                 {{"0", "Set up (or already so)."},
                                  {"2", "A usage error, or a project file that is not a JSON object (nothing "
                                        "written)."}},
                                 {{"OWL", "The id when --id is not given."}}));

    CLI::App* init_app = app.add_subcommand("init", "Lay the home out: create the directories the doctor expects");
    init_app->footer(help_notes({"owl init", "KIV_HOME=/tmp/kiv owl init"},
                                {{"0", "Laid out (or already so)."}, {"2", "The home cannot be created."}},
                                {kHomeVariable}));

    CLI::App* forget_app = app.add_subcommand("forget", "Remove for good the perch of an agent that is not running");
    forget_app->add_option("ID", forget_args.id, "Id of the agent to forget")->required();
    forget_app->add_flag("--force", forget_args.force, "Forget it even though messages wait in its spool (they are lost)");
    forget_app->footer(help_notes(
        {"owl forget old-reviewer", "owl forget old-reviewer --force"},
        {{"0", "Forgotten: its perch, spool, registry row and session-cache lines are gone."},
         {"1", "No perch named ID, its agent is running (stop it first), or messages wait in its spool and "
               "--force was not given; nothing removed."},
         {"2", "A usage error or an error result."}},
        {kHomeVariable}));

    CLI::App* help_app = app.add_subcommand("help", "Show the help of a command, or of owl");
    help_app->add_option("COMMAND", help_topic, "The command");
    help_app->footer(help_notes({"owl help send"}, {{"0", "Shown."}, {"2", "No such command."}}, {}));

    if (!args.empty() && args.front() == COMPLETE_COMMAND) {
        return complete_words(app, std::vector<std::string>(args.begin() + 1, args.end()), out);
    }
    listen_args.exec = split_exec(args);
    if (args.empty()) {  // a new user's first try: what owl can do
        err << help_text(app, nullptr);
        return EXIT_ERROR;
    }
    if (const auto word = command_word(app, args); word && find_command(app, *word) == nullptr) {
        err << unknown_command(app, *word);
        return EXIT_ERROR;
    }

    std::vector<std::string> owned{"owl"};
    owned.insert(owned.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& arg : owned) argv.push_back(arg.data());
    try {
        app.parse(static_cast<int>(argv.size()), argv.data());
    } catch (const CLI::Success& done) {  // --help or --version
        return app.exit(done, out, err);
    } catch (const CLI::ParseError& error) {
        std::string message = error.what();
        if (const auto end = message.find('\n'); end != std::string::npos) message.resize(end);
        const auto parsed = app.get_subcommands();
        if (!parsed.empty()) {
            if (const auto unknown = unknown_option(*parsed.front(), args)) {
                err << *unknown;
                return EXIT_ERROR;
            }
        }
        err << "owl: " << message << " (see owl " << (parsed.empty() ? "--help" : "help " + parsed.front()->get_name())
            << ")\n";
        return EXIT_ERROR;
    }

    int status = EXIT_ERROR;
    try {
        if (help_app->parsed()) {
            const CLI::App* command = help_topic.empty() ? nullptr : find_command(app, help_topic);
            if (!help_topic.empty() && command == nullptr) {
                err << unknown_command(app, help_topic);
                return EXIT_ERROR;
            }
            out << help_text(app, command);
            status = EXIT_DONE;
        } else if (send_command->parsed()) {
            status = send(options, in, out, err);
        } else if (list_command->parsed()) {
            status = list(options, out, err);
        } else if (stop_command->parsed()) {
            status = stop(options, id_option->count() > 0, out, err);
        } else if (listen_app->parsed()) {
            if (exec_given && listen_args.exec.empty()) {
                err << "owl: --exec needs a program (see owl help listen)\n";
                return EXIT_ERROR;
            }
            status = listen_command(listen_args, out, err);
        } else if (ring_app->parsed()) {
            status = ring_command(ring_args, in, out, err);
        } else if (mcp_app->parsed()) {
            status = mcp_command(mcp_args, in, out, err);
        } else if (hook_app->parsed()) {
            status = hook_command(hook_args, in, out, err);
        } else if (setup_app->parsed()) {
            status = setup_command(setup_args, out, err);
        } else if (inbox_app->parsed()) {
            status = inbox_command(inbox_args, out, err);
        } else if (init_app->parsed()) {
            status = init_command(out, err);
        } else if (forget_app->parsed()) {
            status = forget_command(forget_args, out, err);
        } else if (whoami_app->parsed()) {
            status = whoami(options, out, err);
        } else {
            status = doctor(options, out, err);
        }
    } catch (const std::exception& error) {  // a FatalError, or the system refusing a thread or memory
        err << "owl: " << error.what() << "\n";
        return EXIT_ERROR;
    }
    // Output that could not be written (a full disk, a closed pipe) is a failure, whatever the outcome.
    if (!out.flush()) {
        err << "owl: cannot write to standard output\n";
        return EXIT_ERROR;
    }
    return status;
}

}  // namespace kiv::owl_cli
