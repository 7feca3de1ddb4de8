#pragma once

#include <string_view>
#include <vector>

#include "kiv/errors.h"
#include "kiv/home.h"
#include "kiv/outcomes.h"

namespace kiv {

// The agents of the owlery, online and offline, each list sorted by perch name as UTF-8 bytes.
// Agents in the states spine, touch and working are never shown; psyches only with
// `include_psyches`; with `live_only`, only agents in the live state; with `online_only`, no
// offline list. A perch without a valid info file is shown (state "unknown") only while online.
ListOutcome list_result(const Home& home, bool online_only, bool live_only, bool include_psyches);
ListOutcome list_result(bool online_only, bool live_only, bool include_psyches);

// The machines joined through the bridges, this one's included, with their agents online, as the
// home's bridge (`owl bridge`) knows them; sorted by name. The error (System): no bridge runs for
// this home, or it could not be asked.
Result<std::vector<HostEntry>> list_hosts(const Home& home);
Result<std::vector<HostEntry>> list_hosts();

// Leaves in the outcome only the agents that joined `group` (`owl list --group`).
void keep_group_members(ListOutcome& outcome, std::string_view group);

}  // namespace kiv
