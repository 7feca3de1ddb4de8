#include "store/git.h"

#include "platform/subprocess.h"
#include "platform/text.h"

namespace kiv {
std::string GitError::text() const {
    switch (kind) {
        case Kind::SpawnFailed: return "git: spawn failed (binary missing?)";
        case Kind::TimedOut: return "git: timed out";
        case Kind::NonzeroExit: return "git: nonzero exit: " + std::string(trim_white_space(detail));
        case Kind::Io: return "git: io error: " + detail;
    }
    return "git: error";
}

std::expected<GitOutput, GitError> run_git_streams(const std::vector<std::string>& args,
                                                   const std::optional<std::string>& input,
                                                   std::chrono::milliseconds timeout) {
    auto started = Subprocess::start("git", args, input);
    if (!started) return std::unexpected(GitError{GitError::Kind::SpawnFailed, {}});
    Subprocess& git = *started;

    const auto exit = git.wait({.timeout = timeout});

    if (!exit) return std::unexpected(GitError{GitError::Kind::Io, exit.error()});
    if (exit->end == WaitEnd::TimedOut) return std::unexpected(GitError{GitError::Kind::TimedOut, {}});
    if (exit->exit_code != 0) return std::unexpected(GitError{GitError::Kind::NonzeroExit, to_valid_utf8(exit->err)});
    return GitOutput{to_valid_utf8(exit->out), to_valid_utf8(exit->err)};
}

std::expected<std::string, GitError> run_git(const std::vector<std::string>& args,
                                             const std::optional<std::string>& input,
                                             std::chrono::milliseconds timeout) {
    auto output = run_git_streams(args, input, timeout);
    if (!output) return std::unexpected(std::move(output.error()));
    return std::string(trim_white_space(output->out));
}

}  // namespace kiv
