#include "kiv/exec.h"

#include <condition_variable>
#include <mutex>
#include <thread>

#include "owl/send.h"
#include "platform/subprocess.h"
#include "platform/text.h"

namespace kiv {
namespace {

using Clock = std::chrono::steady_clock;

// How often the watchdog looks at `should_stop` while the program runs.
constexpr std::chrono::milliseconds kStopCheckInterval{250};

}  // namespace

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
        report.problem = "cannot start " + options.program + ": " + started.error();
        return report;
    }
    Subprocess& program = *started;

    std::mutex mutex;
    std::condition_variable changed;
    bool exited = false;
    bool ended_by_us = false;
    std::thread watchdog([&] {
        const auto deadline = Clock::now() + options.timeout;
        std::unique_lock lock(mutex);
        while (!exited) {
            if (Clock::now() >= deadline || should_stop()) {
                ended_by_us = true;
                program.terminate_tree();
                return;
            }
            changed.wait_until(lock, std::min(deadline, Clock::now() + kStopCheckInterval));
        }
    });
    const auto exit = program.wait(MAX_PROGRAM_OUTPUT);
    {
        std::lock_guard lock(mutex);
        exited = true;
    }
    changed.notify_all();
    watchdog.join();

    if (!exit) {
        report.problem = "waiting for " + options.program + " failed: " + exit.error();
        return report;
    }
    report.diagnostics = to_valid_utf8(exit->err);
    report.output_cut = exit->out_cut || exit->err_cut;
    if (ended_by_us) {
        report.problem = options.program + " was ended before it finished";
        return report;
    }
    if (exit->exit_code != 0) {
        report.problem = options.program + " exited with status " + std::to_string(exit->exit_code);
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
