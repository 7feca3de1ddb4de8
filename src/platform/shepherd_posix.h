#pragma once

// The part of the subprocess service that ends everything a program started, however it got away:
// each program runs under a shepherd process of its own, its parent and the subreaper of all it
// starts (an orphan anywhere below it, one that left for a session of its own included, becomes the
// shepherd's child instead of the init process's). Once the program has exited, when the shepherd
// is told to end it, and when this process has gone, the shepherd kills and reaps every process
// below it, and only then exits, with the program's status.
//
// The program's process group has the shepherd's id, which stays this process's to use until it
// reaps the shepherd, so the group can be killed at once from here without ever reaching a stranger;
// the shepherd itself stays in this process's group, out of that kill's way.
//
// The shepherd is a copy of this process made without a new program (fork_copy_posix.h): the
// library needs no program of its own installed beside every program that uses it.

#include <sys/types.h>

#include <expected>
#include <string>

namespace kiv {

// The name the shepherd goes by (its command name, as /proc/PID/stat shows it): process_ancestors
// passes over it, as the program that started the shepherd is the one that matters.
inline constexpr char SHEPHERD_PROCESS_NAME[] = "kiv-shepherd";

// What the shepherd needs, made before the fork: the copy may not allocate.
struct ShepherdPlan {
    const char* executable;  // the program's full path
    char* const* argv;
    char* const* envp;
    int input;  // the program's standard input, standard output and standard error
    int output;
    int error_output;
};

struct Shepherded {
    pid_t shepherd;
    pid_t program;
};

// Starts the shepherd and through it the program; returns once the program runs (its start has
// replaced the copy), or, when it could not start, what failed, with the shepherd reaped.
std::expected<Shepherded, std::string> start_shepherded(const ShepherdPlan& plan);

// Kills the program's group at once and tells the shepherd to end everything else below it. Only
// for a shepherd this process has not reaped. Safe from any thread.
void end_shepherded(pid_t shepherd);

}  // namespace kiv
