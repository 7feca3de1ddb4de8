#pragma once

// Tests and ends other processes by their recorded process id. Pids come from files that other
// programs write, so an id that would address more than one process on some platform (0, or one
// above INT32_MAX, which POSIX kill() reads as a process group or as every process) is never
// treated as alive and never signalled, on any platform.

#include <cstdint>

namespace kiv {

// True when a process with this id exists now (on Windows: it can be opened for a limited query).
// A process that has exited but is still held by its parent or another handle counts as alive.
bool process_alive(std::uint32_t pid);

// Ends the process at once, without waiting for it (on Windows with exit code 1; on POSIX with
// SIGKILL). Failures are ignored. The calling process never ends itself this way.
void terminate_process(std::uint32_t pid);

// The id of the calling process.
std::uint32_t current_process_id();

}  // namespace kiv
