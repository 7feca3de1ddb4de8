#pragma once

// owl hook EVENT: a coding agent's host hook (Claude Code's hooks take the same JSON). It reads the
// host's hook JSON on standard input and prints what the host takes: at session start it lays the
// home out and sets OWL and LIVE for the session; at session start, at each prompt and at a stop it
// hands the agent the messages waiting for it (a stop is blocked while there are any). Messages
// shown are taken. Nothing waiting: nothing printed, exit 0. A hook that fails says why on standard
// error and exits 1, never 2, which hosts take as "block" (a prompt erased, a stop refused).

#include <iosfwd>
#include <optional>
#include <string>

namespace kiv::owl_cli {

struct HookArgs {
    std::string event;               // session-start, user-prompt-submit or stop
    std::optional<std::string> id;   // $OWL when absent
};

int hook_command(const HookArgs& args, std::istream& in, std::ostream& out, std::ostream& err);

}  // namespace kiv::owl_cli
