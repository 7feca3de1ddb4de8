#pragma once

// Stop: ends one agent, or all of them, and clears their perches.

#include <chrono>
#include <optional>
#include <string>

#include "kiv/errors.h"
#include "kiv/home.h"
#include "kiv/outcomes.h"

namespace kiv {

// Stops every perch of the owlery (`all`, which wins over `id`) or the agent `id`: ends the recorded
// process, clears the perch's markers and inbox messages (or removes the perch of a working agent
// or one without a valid info file) and prunes or deletes the session cache. The process is ended at
// once (SIGKILL on POSIX, exit code 1 on Windows), never asked to end and never waited for (the
// "poison" marker written for one id goes again as its perch is cleared). `stopped` names every
// perch stopped, `ended` those whose agent was running. Errors: neither an id nor `all`, or an id
// that is not a single path component; nothing is touched then.
Result<StopOutcome> stop_result(const Home& home, const std::optional<std::string>& id, bool all);
Result<StopOutcome> stop_result(const std::optional<std::string>& id, bool all);

}  // namespace kiv
