/*
 * Asks another agent a question, waits for the answer and, without --json, puts only that answer
 * on standard output. define_ring ties the arguments to a shared RingArgs, and its handler passes
 * them to ring. ring checks the timeout and the target before it reads the body, so a wrong line
 * is refused without waiting for standard input. The wait itself happens in ring_result, and its
 * status then picks the stream and the exit status.
 */
#include <chrono>
#include <cmath>
#include <memory>
#include <optional>
#include <ostream>
#include <string>

#include "command.h"
#include "help_format.h"
#include "human_output.h"
#include "id_argument.h"
#include "kiv/ring.h"
#include "no_perch_text.h"
#include "owl_cli.h"
#include "platform/env.h"
#include "platform/interrupt.h"
#include "wait_progress.h"

namespace kiv::owl_cli {
namespace {

struct RingArgs {
    std::string target;
    // The default makes message_body read standard input when BODY is omitted.
    std::string body = "-";
    std::optional<std::string> from;  // $OWL when absent
    double timeout_seconds = 30;
    bool json = false;
};

int ring(const RingArgs& args, const CommandIo& io) {
    std::istream& in = io.in;
    std::ostream& out = io.out;
    std::ostream& err = io.err;
    // The finite test is needed for NaN, which is false in both comparisons and would pass them.
    // The upper bound also keeps the conversion to milliseconds below in range.
    if (!std::isfinite(args.timeout_seconds) || args.timeout_seconds <= 0 || args.timeout_seconds > kLongestWaitSeconds) {
        err << "owl: --timeout must be a positive number of seconds, at most a day\n";
        return EXIT_ERROR;
    }
    if (auto problem = id_argument_problem(io.home(), args.target, RemoteIds::Allowed)) {
        err << "owl: " << *problem << "\n";
        return EXIT_ERROR;
    }
    const std::string body = message_body(args.body, in, err);
    // OWL counts only when --from is absent: --from "" stays an empty sender.
    const std::string from = args.from.value_or(env_var("OWL").value_or(""));
    InterruptWatch interrupt;  // Ctrl+C ends the wait, and the temporary perch goes with it
    // The lambda bounds the life of the progress display: it is destroyed before an answer or
    // error is written.
    const auto result = [&] {
        const WaitProgress progress(err, "waiting for " + shown_safely(args.target) + "'s answer");
        // Fractions of a second count, to the nearest millisecond: --timeout 1.5 waits 1500 ms.
        return ring_result(io.home(), args.target, from, body, std::chrono::milliseconds(std::llround(args.timeout_seconds * 1000)),
                           [&] { return interrupt.requested(); });
    }();
    interrupt.released();
    if (!result) {
        err << "owl: " << result.error().message << "\n";
        return EXIT_ERROR;
    }
    // With --json the record goes to standard output whatever the status, and the exit status
    // below still tells an answer from none.
    if (args.json) {
        if (!print_json(*result, out, err)) return EXIT_ERROR;
    } else if (result->status == RingStatus::SentAndReplied) {
        out << ring_text(*result) << "\n";
    } else {
        // Standard output is the answer alone: `answer=$(owl ring ...)` never takes a status line for one.
        err << (result->status == RingStatus::NoPerch ? no_perch_text(io.home(), result->target) : ring_text(*result)) << "\n";
    }
    return result->status == RingStatus::SentAndReplied ? EXIT_DONE : EXIT_NOT_DONE;
}

}  // namespace

CommandHandler define_ring(CLI::App& command) {
    // Shared because CLI11 fills it after this function has returned, and the handler reads it
    // later still.
    auto args = std::make_shared<RingArgs>();
    command.add_option("TARGET", args->target, "Id of the agent to ask")->required();
    command.add_option("BODY", args->body, "The question; omitted or \"-\" reads standard input");
    command.add_option("--from", args->from, "Sender id (default: $OWL, else empty)")->option_text("ID");
    command.add_option("--timeout", args->timeout_seconds, "Seconds to wait for the answer (default 30)")
        ->option_text("SECONDS");
    command.add_flag("--json", args->json, "Print the outcome as JSON");
    command.footer(help_notes(
        {"owl ring reviewer \"ready?\"", "answer=$(owl ring reviewer \"ready?\" --timeout 60)"},
        {{"0", "Answered: the answer, and only the answer, is on standard output."},
         {"1", "Queued for an agent that is not running (no answer), no perch named TARGET, or the question is "
               "empty: said on standard error (with --json the record is on standard output)."},
         {"2", "A usage error (an invalid id, or words beyond the question: put it in quotes), no answer within "
               "the timeout, or an error result."}},
        {{"OWL", "The sender when --from is not given."}, HOME_VARIABLE_ROW}));
    return [args](const CommandIo& io) { return ring(*args, io); };
}

}  // namespace kiv::owl_cli
