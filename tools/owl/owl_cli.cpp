#include "owl_cli.h"

#include <CLI/CLI.hpp>

#include <algorithm>
#include <iostream>
#include <iterator>
#include <optional>
#include <sstream>

#include "human_output.h"
#include "kiv/doctor.h"
#include "kiv/errors.h"
#include "kiv/list.h"
#include "kiv/send.h"
#include "kiv/stop.h"
#include "kiv/version.h"
#include "kiv/whoami.h"
#include "mcp_command.h"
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

bool colour_wanted() {
    const auto no_color = env_var("NO_COLOR");
    return stdout_is_terminal() && (!no_color || no_color->empty());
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
    bool json = false;
};

int send(const Options& options, std::istream& in, std::ostream& out, std::ostream& err) {
    std::string body = options.body;
    if (body == "-") body.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    const std::string from = options.from.value_or(env_var("OWL").value_or(""));
    const auto result = send_result(options.target, from, body);
    if (!result) {
        err << "owl: " << result.error() << "\n";
        return EXIT_ERROR;
    }
    if (options.json) {
        if (!print_json(*result, out, err)) return EXIT_ERROR;
    } else {
        out << send_text(*result) << "\n";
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
    const auto result = stop_result(id_given ? std::optional<std::string>(options.id) : std::nullopt, options.all);
    if (!result) {
        err << "owl: " << result.error() << "\n";
        return EXIT_ERROR;
    }
    if (options.json) return print_json(*result, out, err) ? EXIT_DONE : EXIT_ERROR;
    out << stop_text(*result);
    return EXIT_DONE;
}

int whoami(const Options& options, std::ostream& out, std::ostream& err) {
    const auto result = whoami_result();
    if (!result) {
        err << "owl: " << result.error() << "\n";
        return EXIT_ERROR;
    }
    if (options.json) return print_json(*result, out, err) ? EXIT_DONE : EXIT_ERROR;
    out << whoami_text(*result) << "\n";
    return EXIT_DONE;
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

int doctor(const Options& options, std::ostream& out, std::ostream& err) {
    const DoctorOutcome outcome = doctor_result(options.fix);
    if (options.json) {
        if (!print_json(outcome, out, err)) return EXIT_ERROR;
    } else {
        out << doctor_text(outcome, colour_wanted());
    }
    return outcome.fail_count > 0 ? EXIT_NOT_DONE : EXIT_DONE;
}

}  // namespace

int run(const std::vector<std::string>& given, std::istream& in, std::ostream& out, std::ostream& err) {
    Options options;
    std::vector<std::string> args = given;
    ListenArgs listen_args;
    listen_args.exec = split_exec(args);
    InboxArgs inbox_args;
    RingArgs ring_args;
    McpArgs mcp_args;
    CLI::App app{"Find, message, list, stop and diagnose the agents (owls) of this machine.", "owl"};
    app.set_version_flag("--version", "owl " + std::string(version()));
    app.require_subcommand(1);

    CLI::App* send_command = app.add_subcommand("send", "Send a message to an agent, directly or into its spool");
    send_command->add_option("TARGET", options.target, "Id of the receiving agent")->required();
    send_command->add_option("BODY", options.body, "The message; omitted or \"-\" reads standard input");
    send_command->add_option("--from", options.from, "Sender id (default: $OWL, else empty)");
    send_command->add_flag("--json", options.json, "Print the outcome as JSON");

    CLI::App* list_command = app.add_subcommand("list", "List the agents, online and offline");
    list_command->add_flag("--online-only", options.online_only, "Leave out offline agents");
    list_command->add_flag("--live-only", options.live_only, "Only agents in the live state");
    list_command->add_flag("--include-psyches", options.include_psyches, "Also list psyches");
    list_command->add_flag("--json", options.json, "Print the outcome as JSON");

    CLI::App* stop_command = app.add_subcommand("stop", "Stop one agent, or all of them, and clear their perches");
    CLI::Option* id_option = stop_command->add_option("ID", options.id, "Id of the agent to stop");
    stop_command->add_flag("--all", options.all, "Stop every agent");
    stop_command->add_flag("--json", options.json, "Print the outcome as JSON");

    CLI::App* doctor_command = app.add_subcommand("doctor", "Diagnose the installation");
    doctor_command->add_flag("--fix", options.fix, "Repair what can be repaired");
    doctor_command->add_flag("--json", options.json, "Print the outcome as JSON");

    CLI::App* listen_app = app.add_subcommand(
        "listen", "Be the agent ID: hold its perch and take its messages until interrupted");
    listen_app->add_option("ID", listen_args.id, "Id of the agent to be (a flat id)")->required();
    listen_app->add_option("--state", listen_args.state, "listener (default), live or capsule");
    listen_app->add_option("--listen", listen_args.address,
                               "Literal address to listen on (default 127.0.0.1 with a free port)");
    listen_app->add_option("--parent-pid", listen_args.parent_pid,
                               "Process id of a parent that keeps the agent online while it runs");
    listen_app->add_option("--exec-timeout", listen_args.exec_timeout_seconds,
                               "Seconds a program given with --exec may take per message (default 60)");
    bool exec_given = false;
    listen_app->add_flag("--exec", exec_given,
                         "Hand each message to PROGRAM [ARGS...] (the rest of the line) instead of printing it");
    listen_app->add_flag("--json", listen_args.json, "Print each message as one JSON line");

    CLI::App* ring_app = app.add_subcommand("ring", "Ask an agent and wait for its answer");
    ring_app->add_option("TARGET", ring_args.target, "Id of the agent to ask")->required();
    ring_app->add_option("BODY", ring_args.body, "The question; omitted or \"-\" reads standard input");
    ring_app->add_option("--from", ring_args.from, "Sender id (default: $OWL, else empty)");
    ring_app->add_option("--timeout", ring_args.timeout_seconds, "Seconds to wait for the answer (default 30)");
    ring_app->add_flag("--json", ring_args.json, "Print the outcome as JSON");

    CLI::App* inbox_app = app.add_subcommand("inbox", "Show the messages waiting in an agent's spool");
    inbox_app->add_option("ID", inbox_args.id, "Id of the agent (default: $OWL)");
    inbox_app->add_flag("--peek", inbox_args.peek, "Leave the messages pending");
    inbox_app->add_option("--limit", inbox_args.limit, "Show at most N messages");
    inbox_app->add_flag("--json", inbox_args.json, "Print each message as one JSON line");

    CLI::App* whoami_app = app.add_subcommand("whoami", "Show the agent named by $OWL and whether it is live");
    whoami_app->add_flag("--json", options.json, "Print the outcome as JSON");

    CLI::App* mcp_app = app.add_subcommand(
        "mcp", "Serve kiv to a coding agent as an MCP server over standard input and output");
    mcp_app->add_option("--id", mcp_args.id, "The agent's own id: sender and inbox owner (default: $OWL)");
    mcp_app->add_flag("--allow-stop", mcp_args.allow_stop, "Offer the stop tool, which ends processes");
    mcp_app->add_flag("--allow-fix", mcp_args.allow_fix, "Let the doctor tool repair");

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
        err << "owl: " << message << " (see owl --help)\n";
        return EXIT_ERROR;
    }

    int status = EXIT_ERROR;
    try {
        if (send_command->parsed()) {
            status = send(options, in, out, err);
        } else if (list_command->parsed()) {
            status = list(options, out, err);
        } else if (stop_command->parsed()) {
            status = stop(options, id_option->count() > 0, out, err);
        } else if (listen_app->parsed()) {
            if (exec_given && listen_args.exec.empty()) {
                err << "owl: --exec needs a program (see owl --help)\n";
                return EXIT_ERROR;
            }
            status = listen_command(listen_args, out, err);
        } else if (ring_app->parsed()) {
            status = ring_command(ring_args, in, out, err);
        } else if (mcp_app->parsed()) {
            status = mcp_command(mcp_args, in, out, err);
        } else if (inbox_app->parsed()) {
            status = inbox_command(inbox_args, out, err);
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
