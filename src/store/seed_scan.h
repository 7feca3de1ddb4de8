#pragma once

// The scan of the seed repository (psyches/tracked/seed) with git: its agent and project worktrees
// with their state, and the worktrees git would prune. The scan only reads.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "store/git.h"

namespace kiv {

enum class WorktreeKind { Agent, Project, Bare };

struct WorktreeState {
    enum class Kind { Clean, Dirty, Local };
    Kind kind;
    std::uint64_t count;  // Dirty: changed entries; Local: commits beyond the first; Clean: 0
};

struct WorktreeStatus {
    WorktreeState state;
    std::string name;    // after "a-" or "p-"; empty for the bare entry
    std::string branch;  // without "refs/heads/"; empty for the bare entry
    WorktreeKind kind;
};

struct SeedReport {
    std::vector<WorktreeStatus> worktrees;
    std::vector<std::string> orphans;
    bool initialized;
    bool git_missing;
};

// One block of `git worktree list --porcelain`.
struct WorktreeEntry {
    std::string path;
    std::optional<std::string> branch;
    bool bare = false;
    bool prunable = false;
};

// The seed of the home's tracked area; every git run of the scan is ended after the home's git limit.
SeedReport scan_seed(const Home& home);
// The same in the environment's home, each git run ended after `git_timeout`: only a caller whose git
// may take longer than usual to start (a test under an emulator) passes another limit.
SeedReport scan_seed(std::chrono::milliseconds git_timeout = GIT_TIMEOUT);

// The blocks of a porcelain worktree listing ("\r\n" or "\n" line ends); blocks without a
// "worktree " line give nothing.
std::vector<WorktreeEntry> parse_worktree_listing(std::string_view text);

// The worktree names of `git worktree prune --dry-run --verbose` output, in order, duplicates kept.
std::vector<std::string> parse_prune_preview(std::string_view text);

// A decimal count with one optional leading "+", nothing else; absent otherwise.
std::optional<std::uint64_t> parse_count(std::string_view text);

}  // namespace kiv
