#pragma once

#include <filesystem>
#include <optional>

#include "common/info_file.h"

namespace kiv {

// Whether the perch's agent counts as online: its "ready" marker exists and either the info file
// records no numeric pid, or the pid's process is alive, or the recorded parent process is alive.
bool agent_online(const std::filesystem::path& perch_dir);

// The process part of that rule: absent when the info file records no numeric pid; otherwise
// whether the pid's process or, failing that, the recorded parent process is alive.
std::optional<bool> recorded_process_alive(const std::filesystem::path& perch_dir);
// The same rule over an info file already read (absent: none could be read).
std::optional<bool> recorded_process_alive(const std::optional<InfoJson>& info);

}  // namespace kiv
