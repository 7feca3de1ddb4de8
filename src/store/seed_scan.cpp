#include "store/seed_scan.h"

#include <algorithm>
#include <charconv>
#include <filesystem>

#include "kiv/home.h"
#include "platform/path_text.h"
#include "platform/text.h"
#include "store/files.h"
#include "store/git.h"

namespace kiv {
namespace {

std::string git_output_or_empty(const std::vector<std::string>& args, std::chrono::milliseconds timeout) {
    return run_git(args, std::nullopt, timeout).value_or(std::string());
}

std::string_view trim_end(std::string_view line) {
    const std::string_view trimmed = trim_white_space(line);
    if (trimmed.empty()) return trimmed;
    return line.substr(0, static_cast<std::size_t>(trimmed.data() - line.data()) + trimmed.size());
}

// The last component of a path as git prints it, ignoring trailing separators.
std::optional<std::string> last_component(std::string_view path) {
    while (path.size() > 1 && (path.back() == '/' || path.back() == '\\')) path.remove_suffix(1);
    auto name = path_to_utf8(path_from_utf8(path).filename());
    if (!name || name->empty() || *name == "." || *name == "..") return std::nullopt;
    return name;
}

// The lines of a text, each without its "\n" or "\r\n".
std::vector<std::string_view> lines_of(std::string_view text) {
    std::vector<std::string_view> lines;
    while (!text.empty()) {
        const std::size_t end = text.find('\n');
        std::string_view line = text.substr(0, end);
        if (line.ends_with('\r')) line.remove_suffix(1);
        lines.push_back(line);
        text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    }
    return lines;
}

std::optional<WorktreeStatus> agent_or_project(const WorktreeEntry& entry, std::chrono::milliseconds git_timeout) {
    constexpr std::string_view kHeads = "refs/heads/";
    if (!entry.branch || !entry.branch->starts_with(kHeads)) return std::nullopt;
    const std::string_view branch = std::string_view(*entry.branch).substr(kHeads.size());
    WorktreeKind kind;
    if (branch.starts_with("a-")) {
        kind = WorktreeKind::Agent;
    } else if (branch.starts_with("p-")) {
        kind = WorktreeKind::Project;
    } else {
        return std::nullopt;
    }
    if (branch.size() <= 2) return std::nullopt;

    WorktreeState state{WorktreeState::Kind::Clean, 0};
    const std::string status = git_output_or_empty({"-C", entry.path, "status", "--porcelain"}, git_timeout);
    const auto changed = static_cast<std::uint64_t>(
        std::ranges::count_if(lines_of(status), [](std::string_view line) { return !line.empty(); }));
    if (changed > 0) {
        state = {WorktreeState::Kind::Dirty, changed};
    } else {
        const std::string commits = git_output_or_empty({"-C", entry.path, "rev-list", "--count", "HEAD"}, git_timeout);
        if (const auto count = parse_count(trim_white_space(commits)); count && *count >= 2) {
            state = {WorktreeState::Kind::Local, *count - 1};
        }
    }
    return WorktreeStatus{state, std::string(branch.substr(2)), std::string(branch), kind};
}

}  // namespace

std::optional<std::uint64_t> parse_count(std::string_view text) {
    if (text.starts_with('+')) text.remove_prefix(1);
    if (text.empty() || !std::ranges::all_of(text, [](char c) { return c >= '0' && c <= '9'; })) return std::nullopt;
    std::uint64_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

std::vector<WorktreeEntry> parse_worktree_listing(std::string_view text) {
    std::string normalized;
    normalized.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
        normalized.push_back(text[i]);
    }
    std::vector<WorktreeEntry> entries;
    std::string_view rest = normalized;
    while (!rest.empty()) {
        const std::size_t gap = rest.find("\n\n");
        const std::string_view block = rest.substr(0, gap);
        rest.remove_prefix(gap == std::string_view::npos ? rest.size() : gap + 2);

        WorktreeEntry entry;
        bool has_path = false;
        for (std::string_view line : lines_of(block)) {
            line = trim_end(line);
            if (line.empty()) continue;
            if (line.starts_with("worktree ")) {
                entry.path = std::string(line.substr(9));
                has_path = true;
            } else if (line.starts_with("branch ")) {
                entry.branch = std::string(line.substr(7));
            } else if (line == "bare") {
                entry.bare = true;
            } else if (line == "prunable" || line.starts_with("prunable ")) {
                entry.prunable = true;
            }
        }
        if (has_path) entries.push_back(std::move(entry));
    }
    return entries;
}

std::vector<std::string> parse_prune_preview(std::string_view text) {
    std::vector<std::string> names;
    for (const std::string_view raw : lines_of(text)) {
        const std::string_view line = trim_white_space(raw);
        const std::size_t marker = line.find("worktrees/");
        if (!line.starts_with("Removing") || marker == std::string_view::npos) continue;
        std::string_view name = line.substr(marker + 10);
        name = name.substr(0, std::min(name.find(':'), find_white_space(name)));
        if (!name.empty()) names.emplace_back(name);
    }
    return names;
}

SeedReport scan_seed(std::chrono::milliseconds git_timeout) {
    Home home = home_from_environment();
    home.limits.git = git_timeout;
    SeedReport report = scan_seed(home);
    if (!report.git_missing) psyche_dir();  // the tracked area, made as it always was by looking into it
    return report;
}

SeedReport scan_seed(const Home& home) {
    const std::chrono::milliseconds git_timeout = home.limits.git;
    if (const auto probe = run_git({"--version"}, std::nullopt, git_timeout);
        !probe && probe.error().kind == GitError::Kind::SpawnFailed) {
        return SeedReport{{}, {}, false, true};
    }
    const std::filesystem::path seed_path = home.psyches() / "seed";
    if (!path_exists(seed_path / "HEAD")) return SeedReport{{}, {}, false, false};
    const std::string seed = path_display(seed_path);

    SeedReport report{{}, {}, true, false};
    for (const WorktreeEntry& entry : parse_worktree_listing(git_output_or_empty({"-C", seed, "worktree", "list", "--porcelain"}, git_timeout))) {
        if (entry.bare) {
            report.worktrees.push_back({{WorktreeState::Kind::Clean, 0}, "", "", WorktreeKind::Bare});
        } else if (entry.prunable) {
            // The orphan's name is its directory's; no git command runs in a worktree that is gone.
            if (auto name = last_component(entry.path)) report.orphans.push_back(std::move(*name));
        } else if (auto status = agent_or_project(entry, git_timeout)) {
            report.worktrees.push_back(std::move(*status));
        }
    }
    // git names what it would prune by its administration entry (seed/worktrees/<name>), on standard
    // error in the versions in use, so the preview is read from both streams.
    const auto preview = run_git_streams({"-C", seed, "worktree", "prune", "--dry-run", "--verbose"}, std::nullopt,
                                         git_timeout);
    if (!preview) return report;
    std::vector<std::string> previewed = parse_prune_preview(preview->out + "\n" + preview->err);
    // A prunable worktree of the listing is known by its folder's last name, which need not be the
    // name of its administration entry: two worktrees both named "scout" get "scout" and "scout1".
    // The preview tells what the prune would really remove, so a listed name it does not confirm
    // could name a live worktree and is dropped.
    std::erase_if(report.orphans, [&](const std::string& name) { return std::ranges::find(previewed, name) == previewed.end(); });
    for (std::string& name : previewed) {
        if (std::ranges::find(report.orphans, name) == report.orphans.end()) report.orphans.push_back(std::move(name));
    }
    return report;
}

}  // namespace kiv
