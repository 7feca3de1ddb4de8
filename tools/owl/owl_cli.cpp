#include "owl_cli.h"

#include <CLI/CLI.hpp>

#include <iostream>
#include <iterator>
#include <optional>
#include <sstream>

#include "common/fatal.h"
#include "human_output.h"
#include "owl/doctor.h"
#include "owl/list.h"
#include "owl/send.h"
#include "owl/stop.h"
#include "platform/console.h"
#include "platform/env.h"

#ifndef KIV_VERSION
#define KIV_VERSION "unknown"
#endif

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

int run(const std::vector<std::string>& args, std::istream& in, std::ostream& out, std::ostream& err) {
    Options options;
    CLI::App app{"Find, message, list, stop and diagnose the agents (owls) of this machine.", "owl"};
    app.set_version_flag("--version", "owl " KIV_VERSION);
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
