#pragma once

// Whether an agent is there, rule by rule. Every rule weighs the same facts: the perch's "ready"
// marker, the pid, parent pid, start mark and state its info file records, and the system's process
// table. Each question weighs them its own way, on purpose, and the differences are told at each
// rule; tests/liveness_test.cpp holds them side by side in one table.

#include <cstdint>
#include <filesystem>
#include <optional>

#include "store/info_file.h"

namespace kiv {

struct ScannedDir;

// For send and ring (and forget, which must not remove what a sender would deliver to): the agent is
// online when its "ready" marker exists and either the info file records no numeric pid (an agent of
// another kind, trusted), or the pid's process is alive, or the recorded parent process is alive.
bool agent_online(const std::filesystem::path& perch_dir);
// For list: the same rule over the info file a listing has read already (absent: none could be
// read), so that each file is read once per listing.
bool agent_online(const std::filesystem::path& perch_dir, const std::optional<InfoJson>& info);

// For list's "is_live" and --live-only: the agent's recorded state is the live state, online or not.
bool in_live_state(const std::optional<InfoJson>& info);

// For whoami and the doctor's perch checks: the "ready" marker exists and the info file is valid,
// with a live numeric pid or a pid in text form (which is never tested). Unlike agent_online, the
// parent pid plays no part, and a perch whose info file cannot be read is not live.
bool perch_is_live(const std::filesystem::path& perch_dir);
// The same for a perch whose info file the caller has just read and found valid.
bool perch_is_live(const std::filesystem::path& perch_dir, const InfoJson& info);
bool perch_is_live(const ScannedDir& scanned);

// For the doctor's stale-perch check: a perch with a "ready" marker is active while its recorded
// parent process or its own pid's process is alive. Unlike agent_online, a perch whose pid cannot
// be read (no info file, a pid in text form) is stale: the doctor can vouch for nothing there.
bool doctor_counts_active(const std::optional<InfoJson>& info);

// For taking a perch (listen): an agent of another kind, which holds no lock, is there while its
// "ready" marker exists and the pid its info file records is alive and not `own_pid`. Absent when it
// is not; otherwise the pid.
std::optional<std::uint32_t> perch_held_without_lock(const std::filesystem::path& perch_dir, std::uint32_t own_pid);

// For stop: whether `pid`, recorded in the perch's info file, is still the
// agent's. When the file records the start mark of its pid (our listeners write it), the running
// process must have that mark. Otherwise two things must hold, or the process is spared. It must have
// started no later than the file was last written: an agent writes its info file after it starts, so
// a process that started after the last write got the id once the agent had ended (ids are reused);
// the system gives a start to within a second, so two seconds of slack are allowed. And it must go by
// the name of the program the file says it is (its `mode`) or by "owl" (process_names): a file
// written by hand or by another program may name any process that happens to be older.
bool recorded_pid_is_agent(const std::filesystem::path& perch_dir, std::uint32_t pid);

// For a ring waiting on its target, and a ring's answer address: the process part of agent_online,
// absent when the info file records no numeric pid; otherwise whether the pid's process or, failing
// that, the recorded parent process is alive.
std::optional<bool> recorded_process_alive(const std::filesystem::path& perch_dir);
// The same rule over an info file already read (absent: none could be read).
std::optional<bool> recorded_process_alive(const std::optional<InfoJson>& info);

}  // namespace kiv
