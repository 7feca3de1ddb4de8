#pragma once

// Tests and ends other processes by their recorded process id. Pids come from files that other
// programs write, so an id that would address more than one process on some platform (0, or one
// above INT32_MAX, which POSIX kill() reads as a process group or as every process) is never
// treated as alive and never signalled, on any platform.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace kiv {

// True when a process with this id runs now. A process that has ended counts as gone at once, also
// while its parent has not reaped it yet (a POSIX zombie) or another program still holds a handle
// to it (Windows): its id names no agent any more.
bool process_alive(std::uint32_t pid);

// When the process started, as the system recorded it (on Linux to within a second); absent when
// there is no such process or the system does not say.
std::optional<std::chrono::system_clock::time_point> process_start_time(std::uint32_t pid);

// A mark of the process's start that is the same whoever asks and whenever (Linux: the clock ticks
// from boot to its start; Windows: its creation time), so that the pid and the mark together name
// one process even once the id has been given to another. Absent as for process_start_time.
std::optional<std::uint64_t> process_start_mark(std::uint32_t pid);

// Ends the process at once, without waiting for it (on Windows with exit code 1; on POSIX with
// SIGKILL), when `still_the_one` says the process with this id is the one meant. It is asked once the
// process is held (a pidfd, a process handle), so that the check and the end concern one process even
// should its id be given to another in between (POSIX without pidfds holds nothing). True when the
// end was sent; failures are ignored. The calling process never ends itself this way.
bool terminate_process_if(std::uint32_t pid, const std::function<bool()>& still_the_one);
// The same for a process known to be the one meant (a child of the caller's).
inline void terminate_process(std::uint32_t pid) {
    (void)terminate_process_if(pid, [] { return true; });
}

// The names a running process goes by, each a file name in lower case without ".exe": its program's
// ("owl" for /usr/bin/owl or C:\\kiv\\OWL.EXE) and, on Linux, that of every word of its command line
// ("claude" for `node /opt/claude/bin/claude`). Empty when the process cannot be looked at (gone, or
// another user's).
std::vector<std::string> process_names(std::uint32_t pid);

// The id of the calling process.
std::uint32_t current_process_id();

// The file the calling process runs ("/usr/bin/owl", "C:\\kiv\\owl.exe"); absent when the system does
// not say.
std::optional<std::filesystem::path> own_program_path();

}  // namespace kiv
