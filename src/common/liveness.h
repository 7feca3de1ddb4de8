#pragma once

#include <filesystem>

namespace kiv {

// Whether the perch's agent counts as online: its "ready" marker exists and either the info file
// records no numeric pid, or the pid's process is alive, or the recorded parent process is alive.
bool agent_online(const std::filesystem::path& perch_dir);

}  // namespace kiv
