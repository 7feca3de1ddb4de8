#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "command.h"
#include "help_format.h"
#include "human_output.h"
#include "kiv/agent_run.h"
#include "kiv/exec.h"
#include "kiv/listen.h"
#include "owl_cli.h"
#include "platform/interrupt.h"
#include "platform/memory.h"
#include "platform/output.h"
#include "platform/program_file.h"
#include "platform/subprocess.h"
#include "report_lines.h"
#include "wait_progress.h"

namespace kiv::owl_cli {
namespace {

// The largest body whose JSON line is made whole before it is written.
constexpr std::size_t kWholeJsonLine = 64 * 1024;

struct ListenArgs {
    std::string id;
    std::string state = "listener";
    std::optional<std::string> address;  // a literal socket address; 127.0.0.1 with any port when absent
    std::optional<std::uint32_t> parent_pid;
    bool json = false;
    double exec_timeout_seconds = 60;
    bool exec_given = false;
    std::vector<std::string> exec;  // the program and its arguments; empty prints the messages
    std::vector<std::string> groups;        // joined while the perch is held
    bool once = false;                      // take one message, then release the perch
    std::optional<double> timeout_seconds;  // with once: how long to wait for it
};

std::expected<HoldOptions, std::string> hold_options(const ListenArgs& args) {
    HoldOptions options;
    options.id = args.id;
    const auto state = parse_state_name(args.state);
    if (!state || (*state != AgentState::Listener && *state != AgentState::Live && *state != AgentState::Capsule)) {
        return std::unexpected("a listener's state is listener, live or capsule, not '" + args.state + "'");
    }
    options.state = *state;
    if (args.address) options.address = *args.address;  // literal only: a host name is never looked up
    options.parent_pid = args.parent_pid;
    options.groups = args.groups;
    return options;
}

// Each message to standard output, as text or one JSON line. A reader that takes nothing must not
// keep the listener from ending: the message is then not taken, and waits in the spool for the next
// start; output that fails sets `output_failed`, which ends the listener.
auto printing_sink(bool json, std::atomic<bool>& output_failed) {
    return [json, &output_failed](const ReceivedMessage& message, const std::function<bool()>& told_to_stop) {
        OutputResult result = OutputResult::Written;
        const auto write = [&](std::string_view piece) {
            result = write_standard_output(piece, told_to_stop);
            return result == OutputResult::Written;
        };
        // A JSON line goes out in one write, so that a listener ended midway never leaves part of
        // a line for its reader (a pipe takes up to 4 KiB whole); one with a large body goes in
        // pieces, so that the body is not held twice.
        bool written = false;
        if (!json) {
            written = write(message_text(message));
        } else if (message.body.size() <= kWholeJsonLine) {
            const JsonText line = render_json(message);
            written = line && write(*line + "\n");
        } else {
            written = write_json(message, write) && write("\n");
        }
        if (written) return SinkAnswer(true);
        if (result == OutputResult::Failed) output_failed = true;
        return SinkAnswer(false);
    };
}

// What a program run for a message wrote to standard error, and what became of it and of its reply.
void tell_what_the_program_did(std::ostream& err, const std::string& program, const ReceivedMessage& message,
                               const ExecReport& report) {
    // What the program writes may echo the message, which anyone could have sent: shown safely, it
    // cannot clear the screen or pose as lines of the listener's own.
    if (!report.diagnostics.empty()) {
        const std::string shown = shown_safely(report.diagnostics, true);
        err << shown << (shown.ends_with('\n') ? "" : "\n");
    }
    if (report.output_cut) {
        err << "owl: " << shown_safely(program) << " wrote more than " << (MAX_PROGRAM_OUTPUT >> 20)
            << " MiB to an output; the rest was dropped\n";
    }
    if (report.problem) err << "owl: " << shown_safely(report.problem->message) << "\n";
    if (report.reply_error) {
        err << "owl: reply to " << shown_safely(message.from) << " failed: " << report.reply_error->message << "\n";
    }
    if (report.reply && report.reply->status == SendStatus::NoPerch) {
        err << "owl: reply to " << shown_safely(message.from) << " not sent: no perch of that name\n";
    }
    if (report.reply && report.reply->status == SendStatus::Unconfirmed) {
        err << "owl: reply to " << shown_safely(message.from) << " may arrive: the NATS server did not confirm storing it\n";
    }
    err.flush();
}

// A positive number of seconds, at most a day.
bool valid_wait(double seconds) {
    return std::isfinite(seconds) && seconds > 0 && seconds <= kLongestWaitSeconds;
}

std::chrono::milliseconds milliseconds_of(double seconds) {
    return std::chrono::milliseconds(std::llround(seconds * 1000));
}

// The run the arguments ask for, or why they cannot be run (a line after "owl: "), found before
// the perch is taken.
std::expected<AgentRunOptions, std::string> run_options(const ListenArgs& args, const Home& home) {
    if (!valid_wait(args.exec_timeout_seconds)) {
        return std::unexpected("--exec-timeout must be a positive number of seconds, at most a day");
    }
    if (args.timeout_seconds && !args.once) return std::unexpected("--timeout is how long --once waits; give --once too");
    if (args.timeout_seconds && !valid_wait(*args.timeout_seconds)) {
        return std::unexpected("--timeout must be a positive number of seconds, at most a day");
    }
    auto hold = hold_options(args);
    if (!hold) return std::unexpected(std::move(hold.error()));
    // A listener that could hand nothing over would take every message and fail each.
    if (!args.exec.empty() && !program_found(args.exec.front())) {
        const auto problem = program_file_problem(args.exec.front());
        return std::unexpected("cannot run " + shown_safely(args.exec.front()) + ": " +
                               shown_safely(problem.value_or("no such program on PATH")));
    }
    const auto retention = history_retention(home);
    if (!retention) return std::unexpected(retention.error().message);
    AgentRunOptions run;
    run.hold = std::move(*hold);
    run.once = args.once;
    if (args.timeout_seconds) run.timeout = milliseconds_of(*args.timeout_seconds);
    if (!args.exec.empty()) {
        run.exec = ExecOptions{args.exec.front(), {args.exec.begin() + 1, args.exec.end()},
                               milliseconds_of(args.exec_timeout_seconds)};
    }
    run.listen.history_retention = *retention;
    return run;
}

// What the listener shows while it runs: "listening as", with --once on a terminal how long it has
// waited (cleared before the message is shown), each message on standard output or what its
// program did, and the listener's reports.
class ListenerOutput {
public:
    ListenerOutput(const ListenArgs& args, std::ostream& err) : args_(args), err_(err), reports_(err) {}

    // `run` made to show all of it here.
    void attach(AgentRunOptions& run) {
        run.held = [this](const PerchHold& hold) { held(hold); };
        if (run.exec) {
            run.program_ran = [this](const ReceivedMessage& message, const ExecReport& report) {
                end_wait();
                reports_.write([&](std::ostream& err) { tell_what_the_program_did(err, args_.exec.front(), message, report); });
            };
        } else {
            run.sink = [this, print = printing_sink(args_.json, output_failed_)](
                           const ReceivedMessage& message, const std::function<bool()>& told_to_stop) {
                end_wait();
                return print(message, told_to_stop);
            };
        }
        reports_.take_reports_of(run.listen);
    }

    // The line of the wait cleared, if it is drawn.
    void end_wait() {
        const std::lock_guard lock(progress_mutex_);
        progress_.reset();
    }

    // Standard output could not be written: the listener ends.
    bool output_failed() const { return output_failed_; }

private:
    void held(const PerchHold& hold) {
        err_ << "listening as " << shown_safely(hold.id()) << " on " << hold.address_text() << "\n";
        err_.flush();
        if (args_.once) {
            const std::lock_guard lock(progress_mutex_);
            progress_.emplace(err_, "waiting for a message for " + shown_safely(hold.id()));
        }
    }

    const ListenArgs& args_;
    std::ostream& err_;
    ReportLines reports_;  // the sink and the listener's reports run on threads of their own
    std::atomic<bool> output_failed_{false};  // read by the exec watchdog's thread as well
    std::mutex progress_mutex_;
    std::optional<WaitProgress> progress_;
};

// The exit status of the run, and what ended it on standard error.
int listen_status(const ListenArgs& args, const Result<AgentRunOutcome>& ran, bool output_failed, std::ostream& err) {
    if (!ran) {
        err << "owl: " << shown_safely(ran.error().message) << "\n";
        return EXIT_ERROR;
    }
    if (output_failed) {
        err << "owl: cannot write to standard output\n";
        return EXIT_ERROR;
    }
    if (ran->end == ListenEnd::Poisoned) err << "stopped: " << shown_safely(ran->id) << " was told to stop\n";
    if (args.once && !ran->took_one && ran->timed_out) {
        err << "no message for " << shown_safely(ran->id) << " within the time limit\n";
        return EXIT_NOT_DONE;
    }
    return EXIT_DONE;
}

int listen(const ListenArgs& args, const CommandIo& io) {
    (void)io.out;  // messages go to standard output unbuffered, in a write that can give up
    auto run = run_options(args, io.home());
    if (!run) {
        io.err << "owl: " << run.error() << "\n";
        return EXIT_ERROR;
    }
    return_large_blocks_to_the_system();  // messages of up to 16 MiB come and go
    InterruptWatch interrupt;  // from here on every way out releases the perch
    ListenerOutput output(args, io.err);
    output.attach(*run);
    run->should_stop = [&] { return interrupt.requested() || output.output_failed(); };
    const auto ran = run_agent(io.home(), *run);
    output.end_wait();
    interrupt.released();
    return listen_status(args, ran, output.output_failed(), io.err);
}

}  // namespace

CommandHandler define_listen(CLI::App& command) {
    auto args = std::make_shared<ListenArgs>();
    command.add_option("ID", args->id, "Id of the agent to be (a flat id)")->required();
    command.add_option("--state", args->state, "listener (default), live or capsule")->option_text("STATE");
    command.add_option("--listen", args->address, "Literal address to listen on (default 127.0.0.1 with a free port)")
        ->option_text("ADDRESS");
    command.add_option("--parent-pid", args->parent_pid, "Process id of a parent that keeps the agent online while it runs")
        ->option_text("PID");
    command.add_option("--exec-timeout", args->exec_timeout_seconds,
                       "Seconds a program given with --exec may take per message (default 60)")
        ->option_text("SECONDS");
    command.add_flag("--exec", args->exec_given, "Hand each message to PROGRAM (the rest of the line) instead of printing it")
        ->option_text("PROGRAM [ARGS...]");
    command.add_flag("--json", args->json, "Print each message as one JSON line");
    command.add_option("--group", args->groups, "Join the group NAME (repeatable): owl send @NAME reaches every member")
        ->option_text("NAME")
        ->allow_extra_args(false);
    command.add_flag("--once", args->once, "Take one message, then release the perch and end");
    command.add_option("--timeout", args->timeout_seconds,
                       "With --once: seconds to wait for the message (default: until interrupted)")
        ->option_text("SECONDS");
    command.footer(help_notes(
        {"owl listen scout", "owl listen scout --json", "owl listen reviewer --exec ./review.sh",
         "owl listen scout --once --timeout 60 --json"},
        {{"0", "Ended by Ctrl+C, SIGTERM, SIGHUP, a closed console or a \"poison\" file in its perch; with "
               "--once, the message was taken."},
         {"1", "With --once --timeout: no message came in time (nothing on standard output)."},
         {"2", "A usage error, a perch that could not be held, or standard output that could not be written."},
         {"killed", "owl stop ID (or --all) does not ask the listener to end: it ends its process at once "
                    "(SIGKILL on POSIX, exit code 1 on Windows), and with it the program given with --exec, then "
                    "clears the perch. A message being handed over waits in the spool and comes again at the next "
                    "start."}},
        {{"PATH", "Where the program given with --exec is found, when it is given by name."},
         {"OWL_ID, OWL_FROM, OWL_VIA",
          "Set for the program given with --exec: the agent's id, the sender and how the message came (tcp or "
          "spool)."},
         HOME_VARIABLE_ROW}));
    return [args](const CommandIo& io) {
        args->exec = io.exec;
        if (args->exec_given && args->exec.empty()) {
            io.err << "owl: --exec needs a program (see owl help listen)\n";
            return EXIT_ERROR;
        }
        return listen(*args, io);
    };
}

}  // namespace kiv::owl_cli
