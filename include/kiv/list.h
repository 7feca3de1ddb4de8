#pragma once

#include <string_view>

#include "kiv/outcomes.h"

namespace kiv {

// The agents of the owlery, online and offline, each list sorted by perch name as UTF-8 bytes.
// Agents in the states spine, touch and working are never shown; psyches only with
// `include_psyches`; with `live_only`, only agents in the live state; with `online_only`, no
// offline list. A perch without a valid info file is shown (state "unknown") only while online.
ListOutcome list_result(bool online_only, bool live_only, bool include_psyches);

// Leaves in the outcome only the agents that joined `group` (`owl list --group`).
void keep_group_members(ListOutcome& outcome, std::string_view group);

}  // namespace kiv
