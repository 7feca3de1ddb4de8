#pragma once

// Running an agent as `owl listen` does: hold its perch, hand each message to the caller's sink or
// to a program run for it (exec.h, its reply sent back), take only one message when asked, and
// release the perch on every way out.

#include <chrono>
#include <functional>
#include <optional>
#include <string>

#include "kiv/errors.h"
#include "kiv/exec.h"
#include "kiv/listen.h"
#include "kiv/perch_hold.h"

namespace kiv {

struct AgentRunOptions {
    HoldOptions hold;
    // A program run for each message (what starting one needs is readied before the perch is held,
    // while this process is small); without one, each goes to `sink`, as a listener's sink does,
    // given the run's request to stop (the caller's, or stop's): a sink that blocks gives up on it.
    std::optional<ExecOptions> exec;
    std::function<SinkAnswer(const ReceivedMessage&, const std::function<bool()>& told_to_stop)> sink;
    // Told, on the listener's thread, what each program run made of its message.
    std::function<void(const ReceivedMessage&, const ExecReport&)> program_ran;
    bool once = false;                                 // take one message, then end
    std::optional<std::chrono::milliseconds> timeout;  // with once: how long to wait for it
    std::function<bool()> should_stop;                 // the caller's (an interrupt, its output failing)
    ListenOptions listen;
    // Told once the perch is held, before any message arrives ("listening as … on …").
    std::function<void(const PerchHold&)> held;
};

struct AgentRunOutcome {
    ListenEnd end;           // Stopped (the caller's should_stop, or once's end) or Poisoned
    bool took_one = false;   // once: the message was taken
    bool timed_out = false;  // once: none came within the timeout
    std::string id;          // the agent's id as its owlery spells it
};

// Errors: the perch could not be held, or the listener could not run (its error). The perch is
// released before it returns, whatever the way out.
Result<AgentRunOutcome> run_agent(const Home& home, const AgentRunOptions& options);
Result<AgentRunOutcome> run_agent(const AgentRunOptions& options);

}  // namespace kiv
