#pragma once

// Tracked agents: their history records under psyches/tracked/agents/<name>/info.json, the summary
// the doctor shows of one, and the machine name.

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kiv/home.h"
#include "store/info_file.h"

namespace kiv {

struct MachineHistoryEntry {
    std::string name;
    std::string first_seen;
    std::string last_seen;
};

struct TrackedAgentInfo {
    std::string agent_id;
    std::string last_started;
    std::string last_machine_name;
    std::optional<std::string> last_project_name;
    std::vector<MachineHistoryEntry> machine_history;
    std::vector<ProjectHistoryEntry> project_history;
};

struct TrackedSummary {
    std::string last_started;
    std::string last_machine;
    std::optional<std::string> last_project;
};

// Parses a tracked record: unknown keys skipped, required keys present once, null only for
// "last_project_name".
std::expected<TrackedAgentInfo, std::string> parse_tracked_agent_info(std::string_view text);

// psyche_dir / "agents" / name
std::filesystem::path tracked_agent_dir(const Home& home, std::string_view name);
std::filesystem::path tracked_agent_dir(std::string_view name);  // in the environment's home

// From the tracked record when it reads; otherwise from the agent's flat perch info file (its
// "started", the current machine, the first project of its "project_history"); absent when
// neither file reads as JSON.
std::optional<TrackedSummary> tracked_summary(const Home& home, std::string_view name);
std::optional<TrackedSummary> tracked_summary(std::string_view name);  // in the environment's home

// COMPUTERNAME when set and not empty (as the home keeps it, or in the environment), else the
// system's host name, else "unknown".
std::string machine_name(const Home& home);
std::string machine_name();

}  // namespace kiv
