#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstddef>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "command.h"
#include "help_format.h"
#include "human_output.h"
#include "id_argument.h"
#include "kiv/inbox.h"
#include "owl_cli.h"
#include "platform/env.h"
#include "platform/interrupt.h"
#include "wait_progress.h"

namespace kiv::owl_cli {
namespace {

struct InboxArgs {
    std::optional<std::string> id;  // $OWL when absent
    bool peek = false;
    std::optional<std::size_t> limit;
    bool json = false;
    std::optional<double> wait_seconds;  // with nothing waiting: how long to wait for a message
};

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

int inbox(const InboxArgs& args, const CommandIo& io) {
    std::ostream& out = io.out;
    std::ostream& err = io.err;
    const std::string id = args.id.value_or(env_var("OWL").value_or(""));
    if (id.empty()) {
        err << "owl: inbox needs an ID, or OWL set to one\n";
        return EXIT_ERROR;
    }
    if (auto problem = id_argument_problem(io.home(), id)) {
        err << "owl: " << *problem << "\n";
        return EXIT_ERROR;
    }
    if (!args.peek) {
        // Not an error to report here: read_inbox says what is wrong with the perch.
        (void)release_abandoned_claims(io.home(), id);
        if (auto forgotten = forget_old_history(io.home(), id); !forgotten && forgotten.error().code == ErrorCode::InvalidInput) {
            err << "owl: " << forgotten.error().message << "\n";
            return EXIT_ERROR;
        }
    }
    if (args.wait_seconds && (!std::isfinite(*args.wait_seconds) || *args.wait_seconds <= 0 ||
                              *args.wait_seconds > kLongestWaitSeconds)) {
        err << "owl: --wait must be a positive number of seconds, at most a day\n";
        return EXIT_ERROR;
    }
    auto messages = read_inbox(io.home(), id, args.limit);
    bool claimed_by_wait = false;  // a wait that takes claims what it returns
    if (messages && messages->empty() && args.wait_seconds) {
        const std::string waiting = "waiting for a message for " + shown_safely(id);
        const WaitProgress progress(err, waiting);  // on a terminal: drawn there with its time, cleared with the block
        if (!progress.shown()) {
            err << waiting << "\n";
            err.flush();
        }
        InterruptWatch interrupt;
        const auto timeout = std::chrono::milliseconds(std::llround(*args.wait_seconds * 1000));
        const auto should_stop = [&] { return interrupt.requested(); };
        // Of several readers waiting, each message goes to one; the others wait on.
        messages = args.peek ? wait_for_inbox(io.home(), id, args.limit, timeout, should_stop)
                             : wait_to_claim_inbox(io.home(), id, args.limit, timeout, should_stop);
        claimed_by_wait = !args.peek;
        if (messages && messages->empty()) return EXIT_NOT_DONE;  // nothing came: nothing on standard output
    }
    if (!messages) {
        if (messages.error().code == ErrorCode::NoPerch) {
            err << shown_safely(messages.error().message) << "\n";
            return EXIT_NOT_DONE;
        }
        err << "owl: " << messages.error().message << "\n";
        return EXIT_ERROR;
    }
    if (messages->empty() && !args.json) err << "no messages for " << shown_safely(id) << "\n";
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
        if (!claimed_by_wait) {
            const auto claimed = claim_from_inbox(io.home(), id, *message.id);
            if (!claimed) {
                err << "owl: " << claimed.error().message << "\n";
                return EXIT_ERROR;
            }
            if (!*claimed) continue;  // the listener (or another inbox) has it
        }
        const bool shown = print_message(message, args.json, out);
        if (auto ended = finish_inbox_claim(io.home(), id, *message.id, shown); !ended) {
            err << "owl: " << ended.error().message << "\n";
            return EXIT_ERROR;
        }
        if (!shown) {
            // What the wait claimed and was not shown waits again; a claim left over (this process
            // ends now) is given back by the next reader or listener.
            if (claimed_by_wait) {
                for (const ReceivedMessage& rest : *messages) {
                    if (rest.id > message.id) (void)finish_inbox_claim(io.home(), id, *rest.id, false);
                }
            }
            err << "owl: cannot write to standard output\n";
            return EXIT_ERROR;
        }
    }
    return EXIT_DONE;
}

}  // namespace

CommandHandler define_inbox(CLI::App& command) {
    auto args = std::make_shared<InboxArgs>();
    command.add_option("ID", args->id, "Id of the agent (default: $OWL)");
    command.add_flag("--peek", args->peek, "Leave the messages pending");
    command.add_option("--limit", args->limit, "Show at most N messages (N at least 1)")
        ->option_text("N")
        ->check(CLI::PositiveNumber);
    command.add_flag("--json", args->json, "Print each message as one JSON line");
    command.add_option("--wait", args->wait_seconds,
                       "With no message waiting, wait up to SECONDS for one (for an agent no listener holds)")
        ->option_text("SECONDS");
    command.footer(help_notes(
        {"owl inbox", "owl inbox scout --peek --json", "owl inbox scout --wait 60 --json"},
        {{"0", "Shown and taken (left pending with --peek), or none waiting (\"no messages for ID\" on standard "
               "error)."},
         {"1", "No perch named ID (said on standard error); with --wait, no message came in time. Nothing on "
               "standard output."},
         {"2", "A usage error (no ID and no OWL, an invalid id), a spool that cannot be read, or standard output "
               "that could not be written."}},
        {{"OWL", "The agent when ID is not given."}, HOME_VARIABLE_ROW}));
    return [args](const CommandIo& io) { return inbox(*args, io); };
}

}  // namespace kiv::owl_cli
