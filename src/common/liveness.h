#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>

#include "common/info_file.h"

namespace kiv {

// Whether the perch's agent counts as online: its "ready" marker exists and either the info file
// records no numeric pid, or the pid's process is alive, or the recorded parent process is alive.
bool agent_online(const std::filesystem::path& perch_dir);

// Whether `pid`, recorded in the perch's info file, is still the agent's. When the file records the
// start mark of its pid (our listeners write it), the running process must have that mark. Otherwise
// it must have started no later than the file was last written: an agent writes its info file after
// it starts, so a process that started after the last write got the id once the agent had ended (ids
// are reused). The system gives a start to within a second, so two seconds of slack are allowed; a
// start the system does not give is taken on trust.
bool recorded_pid_is_agent(const std::filesystem::path& perch_dir, std::uint32_t pid);

// The process part of that rule: absent when the info file records no numeric pid; otherwise
// whether the pid's process or, failing that, the recorded parent process is alive.
std::optional<bool> recorded_process_alive(const std::filesystem::path& perch_dir);
// The same rule over an info file already read (absent: none could be read).
std::optional<bool> recorded_process_alive(const std::optional<InfoJson>& info);

}  // namespace kiv
