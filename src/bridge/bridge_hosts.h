#pragma once

// The machines a bridge knows, as it publishes its own and answers owl's request for the hosts: each
// agent as `owl list --json` writes it, which delivery/bridge_wire.h reads back.

#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "kiv/outcomes.h"

namespace kiv {

nlohmann::ordered_json host_agents_value(const std::vector<ListEntry>& agents);
// A bridge's entry in the presence bucket: its home's mark, which lets a bridge restarted for the same
// home take its name back, and the agents online on its machine. No line feed.
std::string presence_value(std::string_view home_mark, const std::vector<ListEntry>& agents);
// The answer to a request for the hosts: one line with its line feed.
std::string bridge_hosts_answer(const std::vector<HostEntry>& hosts);

}  // namespace kiv
