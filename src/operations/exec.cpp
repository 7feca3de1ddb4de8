#include "kiv/exec.h"

#include "kiv/ring.h"
#include "kiv/send.h"
#include "platform/subprocess.h"
#include "platform/text.h"

namespace kiv {
namespace {

ExecReport run_program(const Home& home, const std::string& own_id, const ExecOptions& options, const ReceivedMessage& message,
                       const std::string& sender, const std::function<bool()>& should_stop) {
    ExecReport report;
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
    auto sent = send_result(home, sender, "", reply);
    if (sent) {
        report.reply = *sent;
    } else {
        report.reply_error = sent.error();
    }
    return report;
}

}  // namespace

ExecReport run_exec(const std::string& own_id, const ExecOptions& options, const ReceivedMessage& message, const std::function<bool()>& should_stop) {
    return run_exec(environment_home(), own_id, options, message, should_stop);
}

ExecReport run_exec(const Home& home, const std::string& own_id, const ExecOptions& options, const ReceivedMessage& message, const std::function<bool()>& should_stop) {
    // A sender id that no sender could have given (send refuses control characters) names no one to
    // answer: a spool row may hold anything its writer put there.
    const std::string sender = holds_control_character(message.from) ? std::string() : message.from;
    ExecReport report = run_program(home, own_id, options, message, sender, should_stop);
    // A ring waiting on this message (its sender is a ring's answer perch on this machine) is told at
    // once when no answer will come, rather than waiting out its time; a hand-over cut short by the
    // listener ending is no such end: the question waits again.
    const bool stopped = report.problem && report.problem->code == ErrorCode::Stopped;
    if (is_ring_reply_id(sender) && sender.find('@') == std::string::npos && !stopped && !report.reply && !report.reply_error) {
        (void)send_result(home, sender, RING_NO_ANSWER_SENDER,
                          report.problem ? report.problem->message : std::string("its program printed no answer"));
    }
    return report;
}

}  // namespace kiv
