#include "kiv/agent_run.h"

#include <atomic>
#include <utility>

#include "platform/subprocess.h"

namespace kiv {
namespace {

using Clock = std::chrono::steady_clock;

MessageSink program_sink(const PerchHold& hold, const AgentRunOptions& options, const std::function<bool()>& should_stop) {
    return [&hold, &options, &should_stop](const ReceivedMessage& message) {
        const ExecReport report = run_exec(hold.home(), hold.id(), *options.exec, message, should_stop);
        if (options.program_ran) options.program_ran(message, report);
        return SinkAnswer(report.handed_over, report.problem ? report.problem->message : std::string());
    };
}

}  // namespace

Result<AgentRunOutcome> run_agent(const AgentRunOptions& options) {
    return run_agent(environment_home(), options);
}

Result<AgentRunOutcome> run_agent(const Home& home, const AgentRunOptions& options) {
    if (options.exec) prepare_to_start_programs();  // before any message makes this process grow
    auto hold = PerchHold::hold(home, options.hold);
    if (!hold) return std::unexpected(std::move(hold.error()));
    if (options.held) options.held(*hold);

    // With once: the one message was taken, or its time ran out.
    std::atomic<bool> took_one{false};
    std::atomic<bool> timed_out{false};
    const auto deadline = options.timeout ? std::optional(Clock::now() + *options.timeout) : std::nullopt;
    const auto once_done = [&] {
        if (took_one) return true;
        if (deadline && Clock::now() >= *deadline) timed_out = true;
        return timed_out.load();
    };
    const std::function<bool()> should_stop = [&] {
        return (options.should_stop && options.should_stop()) || poisoned(*hold) || (options.once && once_done());
    };
    const std::function<bool()> told_to_stop = [&] {
        return (options.should_stop && options.should_stop()) || poisoned(*hold);
    };
    MessageSink sink = options.exec ? program_sink(*hold, options, should_stop)
                                    : MessageSink([&](const ReceivedMessage& message) {
                                          return options.sink(message, told_to_stop);
                                      });
    if (options.once) {
        // One message reaches the sink; any other that comes meanwhile waits in the spool, acknowledged.
        sink = [&took_one, take = std::move(sink)](const ReceivedMessage& message) -> SinkAnswer {
            if (took_one) return false;
            SinkAnswer answer = take(message);
            if (answer.taken) took_one = true;
            return answer;
        };
    }
    const auto end = run_listener(*hold, sink, should_stop, options.listen);
    hold->release();
    if (!end) return std::unexpected(end.error());
    return AgentRunOutcome{*end, took_one, timed_out, hold->id()};
}

}  // namespace kiv
