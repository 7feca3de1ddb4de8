// owl mcp: the MCP server over standard input and output, one JSON-RPC message per line. Nothing but
// protocol messages is ever written to standard output; diagnostics go to standard error.

#include <chrono>
#include <expected>
#include <istream>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "command.h"
#include "help_format.h"
#include "human_output.h"
#include "id_argument.h"
#include "kiv/listen.h"
#include "kiv/version.h"
#include "mcp/mcp_server.h"
#include "mcp/mcp_session.h"
#include "owl_cli.h"
#include "platform/env.h"
#include "platform/interrupt.h"
#include "platform/output.h"
#include "report_lines.h"

namespace kiv::owl_cli {
namespace {

struct McpArgs {
    std::optional<std::string> id;       // $OWL when absent
    std::optional<std::string> session;  // a session's own agent, found or chosen from this base id
    bool allow_stop = false;
    bool allow_fix = false;
    bool no_hold = false;
    bool channel = false;
    std::vector<std::string> allow_from;
    std::vector<std::string> groups;
};

// The agent's id (none: the server serves without one), or why the arguments cannot be served (a
// line after "owl: ").
std::expected<std::string, std::string> agent_id(const McpArgs& args, const Home& home) {
    if (args.session && (args.id || args.no_hold)) {
        return std::unexpected("--session finds or chooses the session's own id and holds it: leave out --id and --no-hold");
    }
    std::string id = args.session ? std::string() : args.id.value_or(env_var("OWL").value_or(""));
    if (!id.empty()) {
        if (auto problem = id_argument_problem(home, id)) return std::unexpected(std::move(*problem));
    }
    if (!args.allow_from.empty() && !args.channel) {
        return std::unexpected("--allow-from says whose messages --channel pushes; give --channel too");
    }
    if (args.channel && (args.no_hold || (id.empty() && !args.session))) {
        return std::unexpected("--channel pushes the messages of the agent's perch: give --id ID (or set OWL), without --no-hold");
    }
    return id;
}

// The perch the server holds: the session's own, the agent's, or none (told not to, or no id).
std::optional<McpPerch> perch_to_hold(const McpArgs& args, const std::string& id) {
    if (args.session) return McpPerch{.hold = {.state = AgentState::Live, .groups = args.groups}, .session_base = args.session};
    if (args.no_hold || id.empty()) return std::nullopt;
    return McpPerch{.hold = {.id = id, .state = AgentState::Live, .groups = args.groups}};
}

// The host closed our input: it has ended or is ending, and may never read what we write. The lines
// already read are still answered, but a write it does not take gives up, so the server ends within
// a second (the messages such a write carried are not marked delivered). Asked again until the
// process ends, for a write that starts blocking later.
[[noreturn]] void give_up_blocked_output_from_now_on() {
    for (;;) {
        abandon_blocked_output();
        std::this_thread::sleep_for(std::chrono::milliseconds(250));
    }
}

McpSessionOptions session_options(const McpArgs& args, const Home& home, const std::string& id,
                                  std::chrono::seconds retention) {
    McpSessionOptions session;
    session.server = {.home = home,
                      .id = id,
                      .allow_stop = args.allow_stop,
                      .allow_fix = args.allow_fix,
                      .channel = args.channel,
                      .allow_from = args.allow_from,
                      .version = std::string(version())};
    session.write_line = write_standard_output;
    session.input_ended = give_up_blocked_output_from_now_on;
    session.listen.history_retention = retention;
    return session;
}

// The exit status of the session, and what ended it on standard error.
int mcp_status(const Result<McpSessionEnd>& end, std::ostream& err) {
    if (!end) {
        err << "owl: " << shown_safely(end.error().message) << "\n";
        return EXIT_ERROR;
    }
    if (end->failed) {
        err << "owl: " << *end->failed << "\n";
        return EXIT_ERROR;
    }
    if (end->output_failed) {
        err << "owl: cannot write to standard output\n";
        return EXIT_ERROR;
    }
    if (end->told_to_stop) err << "stopped: " << shown_safely(end->id) << " was told to stop\n";
    return EXIT_DONE;
}

// Holds the agent's perch (unless told not to, or no id is given) and serves until standard input
// closes or an interrupt comes (exit 0), or standard output cannot be written (exit 2). The perch
// is released on every one of these ways out. An agent already live elsewhere: exit 2 before
// anything is read.
int mcp_command(const McpArgs& args, const CommandIo& io) {
    std::istream& in = io.in;
    std::ostream& err = io.err;  // standard output is written unbuffered, in writes that give up when the server ends
    const auto id = agent_id(args, io.home());
    if (!id) {
        err << "owl: " << id.error() << "\n";
        return EXIT_ERROR;
    }
    const auto retention = history_retention(io.home());
    if (!retention) {
        err << "owl: " << retention.error().message << "\n";
        return EXIT_ERROR;
    }
    InterruptWatch interrupt;  // from here on every way out releases the perch
    McpSessionOptions session = session_options(args, io.home(), *id, *retention);
    session.should_stop = [&] { return interrupt.requested(); };
    ReportLines reports(err);  // the listener's reports come from threads of its own
    reports.take_reports_of(session.listen);
    session.report = [&](const std::string& line) { reports.line(line); };
    const auto end = run_mcp_agent(std::move(session), perch_to_hold(args, *id), in);
    interrupt.released();
    return mcp_status(end, err);
}

}  // namespace

CommandHandler define_mcp(CLI::App& command) {
    auto args = std::make_shared<McpArgs>();
    command.add_option("--id", args->id, "The agent's own id: sender and inbox owner (default: $OWL)")->option_text("ID");
    command.add_option("--session", args->session,
                       "Be this coding-agent session's own agent: BASE for the project's first session, BASE-2, "
                       "BASE-3... for the next (found again by the session's hooks)")
        ->option_text("BASE");
    command.add_flag("--allow-stop", args->allow_stop, "Offer the stop tool, which ends processes");
    command.add_flag("--allow-fix", args->allow_fix, "Let the doctor tool repair");
    command.add_flag("--no-hold", args->no_hold, "Serve the tools without holding the agent's perch (nothing is pushed then)");
    command.add_flag("--channel", args->channel,
                     "Push each arriving message into the session as a Claude Code channel notification");
    command.add_option("--group", args->groups, "Join the group NAME (repeatable): owl send @NAME reaches every member")
        ->option_text("NAME")
        ->allow_extra_args(false);
    command.add_option("--allow-from", args->allow_from,
                       "With --channel, push only this sender's messages (repeatable); the rest wait in the inbox")
        ->option_text("ID")
        ->allow_extra_args(false);
    command.footer(help_notes({"owl mcp --session myproject", "owl mcp --id reviewer --channel --allow-from boss",
                               "owl mcp --id reviewer --allow-stop"},
                              {{"0", "Standard input closed, the server was interrupted, or a \"poison\" file "
                                     "appeared in its perch."},
                               {"2", "A usage error, the agent already live in another process, or standard output "
                                     "that could not be written."},
                               {"killed", "owl stop ID (or --all) does not ask the server to end: it ends its "
                                          "process at once (SIGKILL on POSIX, exit code 1 on Windows), then clears "
                                          "its perch; nothing more is answered. Messages wait in the spool for the "
                                          "next session."}},
                              {{"OWL", "The agent's id when --id is not given."}, HOME_VARIABLE_ROW}));
    return [args](const CommandIo& io) { return mcp_command(*args, io); };
}

}  // namespace kiv::owl_cli
