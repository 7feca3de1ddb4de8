#include "kiv/stop.h"

#include <algorithm>
#include <filesystem>
#include <system_error>
#include <thread>
#include <vector>

#include "operations/clear_perch.h"
#include "platform/file_access.h"
#include "platform/path_text.h"
#include "platform/process.h"
#include "store/files.h"
#include "store/info_file.h"
#include "store/liveness.h"
#include "store/perch_discovery.h"
#include "store/perch_path.h"
#include "store/session_cache.h"
#include "store/spool.h"

namespace kiv {
namespace {

namespace fs = std::filesystem;

// Every perch directory, each flat one followed by its nested ones.
std::vector<fs::path> collect_perch_dirs(const Home& home) {
    return flatten_perch_dirs(scan_perch_dirs(home));
}

// Ends the recorded process when it is still the agent (true); otherwise names it in `spared`, once.
bool terminate_recorded_process(const fs::path& perch_dir, std::vector<SparedProcess>& spared) {
    const auto pid = read_agent_pid(perch_dir);
    if (!pid || !process_alive(*pid)) return false;  // nothing runs under the id: nothing to end
    bool agent = false;
    if (terminate_process_if(*pid, [&] { return agent = recorded_pid_is_agent(perch_dir, *pid); })) return true;
    if (agent || !process_alive(*pid)) return false;  // it ended meanwhile
    const std::string id = path_display(perch_dir.filename());
    const bool named = std::ranges::any_of(spared, [&](const SparedProcess& process) {
        return process.id == id && process.pid == *pid;
    });
    if (!named) spared.push_back({id, *pid});
    return false;
}

// Whether the perch's spool holds messages not yet delivered, or may: one that cannot be read is
// kept rather than lost.
bool spool_holds_waiting(const fs::path& perch_dir) {
    if (!path_exists(perch_dir / "spool.db")) return false;
    const auto pending = pending_count(perch_dir);
    return !pending || *pending > 0;
}

// Everything in the perch but its spool's files: the perch as stop would remove it, its waiting
// messages kept for whoever takes the id next.
void remove_all_but_spool(const fs::path& perch_dir) {
    std::error_code failed;
    for (fs::directory_iterator entry(perch_dir, failed), end; !failed && entry != end; entry.increment(failed)) {
        const std::string name = path_display(entry->path().filename());
        if (name == "spool.db" || name == "spool.db-wal" || name == "spool.db-shm") continue;
        std::error_code ignored;
        if (entry->is_directory(ignored) && !entry->is_symlink(ignored)) {
            (void)remove_directory_tree(entry->path());
        } else {
            (void)remove_file(entry->path());
        }
    }
}

// Keeps the perch of an agent that may come back (cleared of its markers); removes that of a working
// agent or of a directory without a valid info file, but never a spool that holds messages waiting:
// then the rest goes and the spool stays (true). Failures are ignored: stop goes on regardless.
bool clear_or_remove(const fs::path& perch_dir) {
    const auto info = read_info_json(perch_dir);
    if (info && info->state != AgentState::Working) {
        clear_perch(perch_dir);
        return false;
    }
    // Only ever a directory: an id such as ".registry" names a file of the owlery, not a perch.
    if (!directory_exists(perch_dir)) return false;
    if (spool_holds_waiting(perch_dir)) {
        remove_all_but_spool(perch_dir);
        return true;
    }
    (void)remove_directory_tree(perch_dir);
    return false;
}

StopOutcome stop_one(const Home& home, const std::string& id) {
    // The session cache names the agent as the owlery spells it (Windows finds "Alice" as "alice").
    const std::string spelled = owlery_spelling(home, id);
    const fs::path perch = home.flat_perch(spelled);
    std::vector<SparedProcess> spared;
    const bool ended = terminate_recorded_process(perch, spared);
    // The poison marker tells an agent that is still running to give up; a missing perch directory
    // is not created for it, and a link or second name planted in its place is replaced, never
    // written through.
    (void)create_empty_file(perch / "poison");
    forget_session(home, spelled);
    StopOutcome outcome{{id}, StopMode::Single, std::move(spared)};
    if (clear_or_remove(perch)) outcome.kept_spools.push_back(id);
    if (ended) outcome.ended.push_back(id);
    return outcome;
}

StopOutcome stop_all(const Home& home) {
    StopOutcome outcome{{}, StopMode::All};
    std::vector<fs::path> ended;
    const auto terminate_all = [&] {
        for (const fs::path& dir : collect_perch_dirs(home)) {
            if (terminate_recorded_process(dir, outcome.spared) && std::ranges::find(ended, dir) == ended.end()) {
                ended.push_back(dir);
            }
        }
    };
    terminate_all();
    std::this_thread::sleep_for(home.limits.kill_settle);
    terminate_all();
    clear_session_cache(home);
    for (const fs::path& dir : ended) outcome.ended.push_back(path_display(dir.filename()));
    std::ranges::sort(outcome.ended);

    for (const fs::path& dir : collect_perch_dirs(home)) {
        if (clear_or_remove(dir)) outcome.kept_spools.push_back(path_display(dir.filename()));
        outcome.stopped.push_back(path_display(dir.filename()));
    }
    return outcome;
}

}  // namespace

Result<StopOutcome> stop_result(const std::optional<std::string>& id, bool all) {
    return stop_result(environment_home(), id, all);
}

Result<StopOutcome> stop_result(const Home& home, const std::optional<std::string>& id, bool all) {
    if (all) return stop_all(home);
    if (!id) return fail(ErrorCode::InvalidInput, "stop requires an ID or --all");
    if (!is_single_path_component(*id)) {
        return fail(ErrorCode::InvalidInput, "invalid agent id: an id must be a single path component");
    }
    return stop_one(home, *id);
}

}  // namespace kiv
