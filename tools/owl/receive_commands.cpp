#include "receive_commands.h"

#include <atomic>
#include <chrono>
#include <cmath>
#include <istream>
#include <ostream>

#include "agent/exec_sink.h"
#include "agent/listener.h"
#include "agent/perch_hold.h"
#include "agent/ring.h"
#include "common/files.h"
#include "common/perch_path.h"
#include "common/socket_address.h"
#include "common/spool.h"
#include "human_output.h"
#include "owl_cli.h"
#include "platform/env.h"
#include "platform/interrupt.h"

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
    if (args.address) {
        // A literal address only: a host name is never looked up.
        const auto address = parse_socket_address(*args.address);
        if (!address) {
            return std::unexpected("'" + *args.address + "' is not a literal address such as 127.0.0.1:7000 or [::1]:7000");
        }
        options.address = *address;
    }
    options.parent_pid = args.parent_pid;
    return options;
}

}  // namespace

int listen_command(const ListenArgs& args, std::ostream& out, std::ostream& err) {
    if (!std::isfinite(args.exec_timeout_seconds) || args.exec_timeout_seconds <= 0) {
        err << "owl: --exec-timeout must be a positive number of seconds\n";
        return EXIT_ERROR;
    }
    const auto options = hold_options(args);
    if (!options) {
        err << "owl: " << options.error() << "\n";
        return EXIT_ERROR;
    }
    InterruptWatch interrupt;  // from here on every way out releases the perch
    auto hold = PerchHold::hold(*options);
    if (!hold) {
        err << "owl: " << hold.error() << "\n";
        return EXIT_ERROR;
    }
    err << "listening as " << hold->id() << " on " << hold->address_text() << "\n";
    err.flush();

    std::atomic<bool> output_failed{false};  // read by the exec watchdog's thread as well
    const auto should_stop = [&] { return interrupt.requested() || output_failed || poisoned(*hold); };
    MessageSink sink;
    if (args.exec.empty()) {
        sink = [&](const ReceivedMessage& message) {
            output_failed = !print_message(message, args.json, out);
            return !output_failed.load();
        };
    } else {
        ExecOptions exec{args.exec.front(), {args.exec.begin() + 1, args.exec.end()},
                         std::chrono::milliseconds(std::llround(args.exec_timeout_seconds * 1000))};
        sink = [&, exec](const ReceivedMessage& message) {
            const ExecReport report = run_exec(hold->id(), exec, message, should_stop);
            if (!report.diagnostics.empty()) err << report.diagnostics << (report.diagnostics.ends_with('\n') ? "" : "\n");
            if (!report.problem.empty()) err << "owl: " << report.problem << "\n";
            if (report.reply_error) err << "owl: reply to " << message.from << " failed: " << *report.reply_error << "\n";
            err.flush();
            return report.handed_over;
        };
    }
    const ListenEnd end = run_listener(*hold, sink, should_stop);
    hold->release();
    interrupt.released();
    if (output_failed) {
        err << "owl: cannot write to standard output\n";
        return EXIT_ERROR;
    }
    if (end == ListenEnd::Poisoned) err << "stopped: " << hold->id() << " was told to stop\n";
    return EXIT_DONE;
}

int ring_command(const RingArgs& args, std::istream& in, std::ostream& out, std::ostream& err) {
    if (!std::isfinite(args.timeout_seconds) || args.timeout_seconds <= 0) {
        err << "owl: --timeout must be a positive number of seconds\n";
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
    } else {
        out << ring_text(*result) << "\n";
    }
    const bool done = result->status == RingStatus::SentAndReplied || result->status == RingStatus::Queued;
    return done ? EXIT_DONE : EXIT_NOT_DONE;
}

int inbox_command(const InboxArgs& args, std::ostream& out, std::ostream& err) {
    const std::string id = args.id.value_or(env_var("OWL").value_or(""));
    if (id.empty()) {
        err << "owl: inbox needs an ID, or OWL set to one\n";
        return EXIT_ERROR;
    }
    if (!is_single_path_component(id)) {
        err << "owl: invalid agent id: an id must be a single path component\n";
        return EXIT_ERROR;
    }
    const auto perch = perch_path(id);
    if (!directory_exists(perch)) {
        out << "no perch named " << id << "\n";
        return EXIT_NOT_DONE;
    }
    const auto messages = pending_messages(perch, args.limit);
    if (!messages) {
        err << "owl: cannot read the spool of " << id << ": " << messages.error().text() << "\n";
        return EXIT_ERROR;
    }
    if (messages->empty() && !args.json) out << "no messages for " << id << "\n";
    for (const SpoolMessage& row : *messages) {
        if (!print_message({row.id, row.from_id, row.body, MessageVia::Spool, row.created_at}, args.json, out)) {
            err << "owl: cannot write to standard output\n";
            return EXIT_ERROR;
        }
        // Taken only once shown: a message that could not be written stays pending.
        if (args.peek) continue;
        if (auto marked = mark_delivered(perch, row.id); !marked) {
            err << "owl: cannot mark message " << row.id << " delivered: " << marked.error().text() << "\n";
            return EXIT_ERROR;
        }
    }
    return EXIT_DONE;
}

}  // namespace kiv::owl_cli
