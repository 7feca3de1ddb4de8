#include "kiv/exec.h"

#include "kiv/send.h"
#include "platform/subprocess.h"
#include "platform/text.h"

namespace kiv {
ExecReport run_exec(const std::string& own_id, const ExecOptions& options, const ReceivedMessage& message,
                    const std::function<bool()>& should_stop) {
    ExecReport report;
    // A sender id that no sender could have given (send refuses control characters) names no one to
    // answer: a spool row may hold anything its writer put there.
    const std::string sender = holds_control_character(message.from) ? std::string() : message.from;
    auto started = Subprocess::start(options.program, options.args, message.body,
                                     {{"OWL_ID", own_id}, {"OWL_FROM", sender},
                                      {"OWL_VIA", std::string(via_text(message.via))}});
    if (!started) {
        report.problem = Error{ErrorCode::ProgramFailed, "cannot start " + options.program + ": " + started.error()};
        return report;
    }
    Subprocess& program = *started;

    const auto exit = program.wait(
        {.output_limit = MAX_PROGRAM_OUTPUT, .timeout = options.timeout, .stop_requested = should_stop});
    if (!exit) {
        report.problem = Error{ErrorCode::System, "waiting for " + options.program + " failed: " + exit.error()};
        return report;
    }
    report.diagnostics = to_valid_utf8(exit->err);
    report.output_cut = exit->out_cut || exit->err_cut;
    if (exit->end == WaitEnd::TimedOut) {
        report.problem = Error{ErrorCode::ProgramFailed, options.program + " was ended before it finished"};
        return report;
    }
    if (exit->end == WaitEnd::Stopped) {
        report.problem = Error{ErrorCode::Stopped, options.program + " was ended before it finished"};
        return report;
    }
    if (exit->exit_code != 0) {
        report.problem = Error{ErrorCode::ProgramFailed, options.program + " exited with status " + std::to_string(exit->exit_code)};
        return report;
    }
    report.handed_over = true;

    const std::string reply = to_valid_utf8(exit->out);
    if (sender.empty() || trim_white_space(reply).empty()) return report;
    // The reply names no sender to answer: two agents whose programs both answer every message would
    // otherwise answer each other's answers for ever.
    auto sent = send_result(sender, "", reply);
    if (sent) {
        report.reply = *sent;
    } else {
        report.reply_error = sent.error();
    }
    return report;
}

}  // namespace kiv
