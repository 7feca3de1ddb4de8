#pragma once

// Forget: removes the perch of an agent that is not running, for good: its directory with its info
// file, markers and spool, its registry row and its session-cache lines. The way to be rid of an
// agent that will not come back (stop clears a perch but keeps it).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kiv/errors.h"
#include "kiv/home.h"

namespace kiv {

enum class ForgetStatus {
    Forgotten,     // removed
    NoPerch,       // there was none
    Live,          // its agent runs: nothing removed (stop it first)
    WouldLoseMail, // messages wait in its spool and `force` was not given: nothing removed
    HoldsOthers    // the perches of its workers or psyches are nested in it: nothing removed
};

struct ForgetOutcome {
    std::string id;
    ForgetStatus status = ForgetStatus::NoPerch;
    std::int64_t pending = 0;                 // messages waiting in its spool (lost when forgotten)
    std::optional<std::uint32_t> pid = {};    // the live agent's process, when Live and known
    bool registry_row = false;                // a registry row was removed with it
    std::vector<std::string> nested = {};     // HoldsOthers: the ids of the perches nested in it
};

// Forgets the agent `id` (a flat, worker or psyche id, as send and stop take it). An agent counts as
// running while a process holds its perch or its ready marker names a live process. The error says
// why the perch could not be looked at or removed (an id that is no single path component, a file
// system that refuses).
Result<ForgetOutcome> forget_result(const Home& home, std::string_view id, bool force);
Result<ForgetOutcome> forget_result(std::string_view id, bool force);

}  // namespace kiv
