// The doctor's check of the tracked seed repository: git, the seed, each worktree with a summary of
// its agent, and the orphan worktrees, which fix mode prunes.

#include <filesystem>

#include "doctor/doctor_checks.h"
#include "kiv/home.h"
#include "platform/path_text.h"
#include "store/files.h"
#include "store/git.h"
#include "store/seed_scan.h"
#include "store/tracked.h"

namespace kiv {
namespace {

std::string state_text(const WorktreeState& state) {
    switch (state.kind) {
        case WorktreeState::Kind::Clean: return "clean";
        case WorktreeState::Kind::Dirty: return "dirty (" + std::to_string(state.count) + " modified)";
        case WorktreeState::Kind::Local: return std::to_string(state.count) + " local";
    }
    return "";
}

}  // namespace

CheckLines check_tracked(const Home& home, bool fix) {
    const std::chrono::milliseconds git_timeout = home.limits.git;
    const SeedReport report = scan_seed(home);
    if (report.git_missing) {
        return {fail_line("tracked", "git missing -- tracked-dir not versioned (commune/signoff still functional)")};
    }
    ensure_dir(home.psyches(), "Failed to create psyche directory");
    if (!report.initialized) {
        return {pass_line("tracked", "not yet initialized (will auto-init on first commune/signoff)")};
    }

    const std::filesystem::path seed = home.psyches() / "seed";
    CheckLines lines;
    for (const WorktreeStatus& worktree : report.worktrees) {
        if (worktree.kind == WorktreeKind::Bare) {
            lines.push_back(pass_line("tracked", "seed initialized at " + path_display(seed)));
            continue;
        }
        const std::string kind = worktree.kind == WorktreeKind::Agent ? "agent" : "project";
        const std::string detail =
            worktree.name + " \u2192 " + worktree.branch + " \u2192 " + state_text(worktree.state);
        const std::string name = "tracked:" + kind + ":" + worktree.name;
        lines.push_back(worktree.state.kind == WorktreeState::Kind::Dirty ? warn_line(name, detail)
                                                                          : pass_line(name, detail));
        if (worktree.kind != WorktreeKind::Agent) continue;
        if (const auto summary = tracked_summary(home, worktree.name)) {
            lines.push_back(pass_line("tracked", "  last_started=" + summary->last_started + ", last_machine=" +
                                                     summary->last_machine +
                                                     ", last_project=" + summary->last_project.value_or("-")));
            lines.push_back(pass_line(
                "tracked", "  path=" + path_display(tracked_agent_dir(home, worktree.name) / "info.json")));
        }
    }
    for (const std::string& orphan : report.orphans) {
        lines.push_back(warn_line("tracked", "orphan worktree at seed/worktrees/" + orphan + " (run --fix to prune)"));
    }
    if (fix && !report.orphans.empty()) {
        const auto pruned =
            run_git({"-C", path_display(seed), "worktree", "prune", "--expire=now"}, std::nullopt, git_timeout);
        if (pruned) {
            lines.push_back(pass_line("tracked", "pruned " + std::to_string(report.orphans.size()) + " orphan worktree(s)"));
        } else {
            lines.push_back(warn_line("tracked", "prune failed: " + pruned.error().text()));
        }
    }
    return lines;
}

}  // namespace kiv
