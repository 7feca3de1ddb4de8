#include "receive_commands.h"

#include <atomic>
#include <chrono>
#include <cmath>
#include <istream>
#include <mutex>
#include <ostream>

#include "human_output.h"
#include "no_perch_text.h"
#include "kiv/exec.h"
#include "kiv/inbox.h"
#include "kiv/listen.h"
#include "kiv/ring.h"
#include "owl_cli.h"
#include "platform/env.h"
#include "platform/interrupt.h"
#include "platform/memory.h"
#include "platform/output.h"
#include "platform/subprocess.h"

namespace kiv::owl_cli {
namespace {

// Writes one message in the form asked for and flushes it; false when it could not be written.
bool print_message(const ReceivedMessage& message, bool json, std::ostream& out) {
    if (json) {
        const JsonText text = render_json(message);
        if (!text) return false;
        out << *text << '\n';
    } else {
        out << message_text(message);
    }
    out.flush();
    return static_cast<bool>(out);
}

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
    return options;
}

// The longest time limit taken: beyond it a count of milliseconds would soon overflow.
constexpr double kLongestWaitSeconds = 86400;

}  // namespace

int listen_command(const ListenArgs& args, std::ostream& out, std::ostream& err) {
    if (!std::isfinite(args.exec_timeout_seconds) || args.exec_timeout_seconds <= 0 ||
        args.exec_timeout_seconds > kLongestWaitSeconds) {
        err << "owl: --exec-timeout must be a positive number of seconds, at most a day\n";
        return EXIT_ERROR;
    }
    const auto options = hold_options(args);
    if (!options) {
        err << "owl: " << options.error() << "\n";
        return EXIT_ERROR;
    }
    // Refused before the perch is taken: a listener that could hand nothing over would take every
    // message and fail each.
    if (!args.exec.empty() && !program_found(args.exec.front())) {
        err << "owl: cannot run " << shown_safely(args.exec.front()) << ": no such program on PATH\n";
        return EXIT_ERROR;
    }
    if (!args.exec.empty()) prepare_to_start_programs();  // before any message makes this process grow
    return_large_blocks_to_the_system();  // messages of up to 16 MiB come and go
    InterruptWatch interrupt;  // from here on every way out releases the perch
    auto hold = PerchHold::hold(*options);
    if (!hold) {
        err << "owl: " << shown_safely(hold.error()) << "\n";
        return EXIT_ERROR;
    }
    err << "listening as " << shown_safely(hold->id()) << " on " << hold->address_text() << "\n";
    err.flush();

    std::atomic<bool> output_failed{false};  // read by the exec watchdog's thread as well
    std::mutex err_writes;  // the sink and the listener's report of a loss run on threads of their own
    const auto should_stop = [&] { return interrupt.requested() || output_failed || poisoned(*hold); };
    MessageSink sink;
    if (args.exec.empty()) {
        (void)out;  // messages go to standard output unbuffered, in a write that can give up
        sink = [&](const ReceivedMessage& message) {
            // A reader that takes nothing must not keep the listener from ending: the message is
            // then not taken, and waits in the spool for the next start.
            OutputResult result = OutputResult::Written;
            const auto write = [&](std::string_view piece) {
                result = write_standard_output(piece, [&] { return interrupt.requested() || poisoned(*hold); });
                return result == OutputResult::Written;
            };
            // The JSON line goes out in pieces: a large body is not held twice.
            const bool written = args.json ? write_json(message, write) && write("\n") : write(message_text(message));
            if (written) return true;
            if (result == OutputResult::Failed) output_failed = true;
            return false;
        };
    } else {
        ExecOptions exec{args.exec.front(), {args.exec.begin() + 1, args.exec.end()},
                         std::chrono::milliseconds(std::llround(args.exec_timeout_seconds * 1000))};
        sink = [&, exec](const ReceivedMessage& message) {
            const ExecReport report = run_exec(hold->id(), exec, message, should_stop);
            std::lock_guard lock(err_writes);
            // What the program writes may echo the message, which anyone could have sent: shown
            // safely, it cannot clear the screen or pose as lines of the listener's own.
            if (!report.diagnostics.empty()) {
                const std::string shown = shown_safely(report.diagnostics, true);
                err << shown << (shown.ends_with('\n') ? "" : "\n");
            }
            if (report.output_cut) {
                err << "owl: " << shown_safely(exec.program) << " wrote more than " << (MAX_PROGRAM_OUTPUT >> 20)
                    << " MiB to an output; the rest was dropped\n";
            }
            if (!report.problem.empty()) err << "owl: " << shown_safely(report.problem) << "\n";
            if (report.reply_error) err << "owl: reply to " << shown_safely(message.from) << " failed: " << *report.reply_error << "\n";
            if (report.reply && report.reply->status == SendStatus::NoPerch) {
                err << "owl: reply to " << shown_safely(message.from) << " not sent: no perch of that name\n";
            }
            err.flush();
            return report.handed_over;
        };
    }
    ListenOptions listen_options;
    listen_options.report_loss = [&](const std::string& reason) {
        std::lock_guard lock(err_writes);
        err << "owl: " << reason << "\n";
        err.flush();
    };
    const ListenEnd end = run_listener(*hold, sink, should_stop, listen_options);
    hold->release();
    interrupt.released();
    if (output_failed) {
        err << "owl: cannot write to standard output\n";
        return EXIT_ERROR;
    }
    if (end == ListenEnd::Poisoned) err << "stopped: " << shown_safely(hold->id()) << " was told to stop\n";
    return EXIT_DONE;
}

int ring_command(const RingArgs& args, std::istream& in, std::ostream& out, std::ostream& err) {
    if (!std::isfinite(args.timeout_seconds) || args.timeout_seconds <= 0 || args.timeout_seconds > kLongestWaitSeconds) {
        err << "owl: --timeout must be a positive number of seconds, at most a day\n";
        return EXIT_ERROR;
    }
    const std::string body = message_body(args.body, in, err);
    const std::string from = args.from.value_or(env_var("OWL").value_or(""));
    InterruptWatch interrupt;  // Ctrl+C ends the wait, and the temporary perch goes with it
    const auto result = ring_result(args.target, from, body,
                                    std::chrono::milliseconds(std::llround(args.timeout_seconds * 1000)),
                                    [&] { return interrupt.requested(); });
    interrupt.released();
    if (!result) {
        err << "owl: " << result.error() << "\n";
        return EXIT_ERROR;
    }
    if (args.json) {
        const JsonText text = render_json(*result);
        if (!text) {
            err << "owl: " << text.error() << "\n";
            return EXIT_ERROR;
        }
        out << *text << "\n";
    } else if (result->status == RingStatus::SentAndReplied) {
        out << ring_text(*result) << "\n";
    } else {
        // Standard output is the answer alone: `answer=$(owl ring ...)` never takes a status line for one.
        err << (result->status == RingStatus::NoPerch ? no_perch_text(result->target) : ring_text(*result)) << "\n";
    }
    return result->status == RingStatus::SentAndReplied ? EXIT_DONE : EXIT_NOT_DONE;
}

int inbox_command(const InboxArgs& args, std::ostream& out, std::ostream& err) {
    const std::string id = args.id.value_or(env_var("OWL").value_or(""));
    if (id.empty()) {
        err << "owl: inbox needs an ID, or OWL set to one\n";
        return EXIT_ERROR;
    }
    if (!args.peek) {
        // Not an error to report here: read_inbox says what is wrong with the perch.
        (void)release_abandoned_claims(id);
    }
    const auto messages = read_inbox(id, args.limit);
    if (!messages) {
        if (messages.error().kind == InboxError::Kind::NoPerch) {
            out << messages.error().message << "\n";
            return EXIT_NOT_DONE;
        }
        err << "owl: " << messages.error().message << "\n";
        return EXIT_ERROR;
    }
    if (messages->empty() && !args.json) out << "no messages for " << shown_safely(id) << "\n";
    for (const ReceivedMessage& message : *messages) {
        if (args.peek) {
            if (!print_message(message, args.json, out)) {
                err << "owl: cannot write to standard output\n";
                return EXIT_ERROR;
            }
            continue;
        }
        // Claimed right before it is shown, taken only once shown: the agent's listener never shows
        // it too, and a message that could not be written waits again.
        const auto claimed = claim_from_inbox(id, *message.id);
        if (!claimed) {
            err << "owl: " << claimed.error().message << "\n";
            return EXIT_ERROR;
        }
        if (!*claimed) continue;  // the listener (or another inbox) has it
        const bool shown = print_message(message, args.json, out);
        if (auto ended = finish_inbox_claim(id, *message.id, shown); !ended) {
            err << "owl: " << ended.error().message << "\n";
            return EXIT_ERROR;
        }
        if (!shown) {
            err << "owl: cannot write to standard output\n";
            return EXIT_ERROR;
        }
    }
    return EXIT_DONE;
}

}  // namespace kiv::owl_cli
