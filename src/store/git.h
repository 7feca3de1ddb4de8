#pragma once

// The one way the library runs git: found on the search path, no console window, output captured,
// and ended by force (with everything it started) when it runs past its time limit.

#include <chrono>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "kiv/home.h"  // GIT_TIMEOUT

namespace kiv {

struct GitError {
    enum class Kind { SpawnFailed, TimedOut, NonzeroExit, Io };
    Kind kind;
    std::string detail;  // NonzeroExit: git's standard error, untrimmed; Io: the system's error

    // "git: spawn failed (binary missing?)", "git: timed out", "git: nonzero exit: " + trimmed
    // standard error, "git: io error: " + the error.
    std::string text() const;
};

// What a successful git run wrote, each stream decoded as UTF-8 (U+FFFD for bad bytes), untrimmed.
struct GitOutput {
    std::string out;
    std::string err;
};

// Runs git as run_git does and returns both of its streams: some git commands report on standard
// error what they would do.
std::expected<GitOutput, GitError> run_git_streams(const std::vector<std::string>& args,
                                                   const std::optional<std::string>& input,
                                                   std::chrono::milliseconds timeout);

// Runs git with `args` (a working directory goes first as "-C", dir), feeding `input` to its
// standard input when given (the null device otherwise). Returns standard output decoded as UTF-8
// (U+FFFD for bad bytes) and trimmed of white space. A watchdog that cannot be started is an error
// of the run; git is ended first then.
std::expected<std::string, GitError> run_git(const std::vector<std::string>& args,
                                             const std::optional<std::string>& input,
                                             std::chrono::milliseconds timeout);

}  // namespace kiv
