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

namespace kiv {
namespace {

namespace fs = std::filesystem;

// Every perch directory, each flat one followed by its nested ones.
std::vector<fs::path> collect_perch_dirs() {
    return flatten_perch_dirs(scan_perch_dirs());
}

// Ends the recorded process when it is still the agent; otherwise names it in `spared`, once.
void terminate_recorded_process(const fs::path& perch_dir, std::vector<SparedProcess>& spared) {
    const auto pid = read_agent_pid(perch_dir);
    if (!pid || !process_alive(*pid)) return;  // nothing runs under the id: nothing to end
    if (recorded_pid_is_agent(perch_dir, *pid)) {
        terminate_process(*pid);
        return;
    }
    const std::string id = path_display(perch_dir.filename());
    const bool named = std::ranges::any_of(spared, [&](const SparedProcess& process) {
        return process.id == id && process.pid == *pid;
    });
    if (!named) spared.push_back({id, *pid});
}

// Keeps the perch of an agent that may come back (cleared of its markers); removes that of a working
// agent or of a directory without a valid info file. Failures are ignored: stop goes on regardless.
void clear_or_remove(const fs::path& perch_dir) {
    const auto info = read_info_json(perch_dir);
    if (info && info->state != AgentState::Working) {
        clear_perch(perch_dir);
    } else {
        // Only ever a directory: an id such as ".registry" names a file of the owlery, not a perch.
        (void)remove_directory_tree(perch_dir);
    }
}

StopOutcome stop_one(const std::string& id) {
    const fs::path perch = flat_perch_path(id);
    std::vector<SparedProcess> spared;
    terminate_recorded_process(perch, spared);
    // The poison marker tells an agent that is still running to give up; a missing perch directory
    // is not created for it, and a link or second name planted in its place is replaced, never
    // written through.
    (void)create_empty_file(perch / "poison");
    forget_session(id);
    clear_or_remove(perch);
    return StopOutcome{{id}, StopMode::Single, std::move(spared)};
}

StopOutcome stop_all() {
    StopOutcome outcome{{}, StopMode::All};
    for (const fs::path& dir : collect_perch_dirs()) terminate_recorded_process(dir, outcome.spared);
    std::this_thread::sleep_for(KILL_SETTLE_DELAY);
    for (const fs::path& dir : collect_perch_dirs()) terminate_recorded_process(dir, outcome.spared);
    clear_session_cache();

    for (const fs::path& dir : collect_perch_dirs()) {
        clear_or_remove(dir);
        outcome.stopped.push_back(path_display(dir.filename()));
    }
    return outcome;
}

}  // namespace

Result<StopOutcome> stop_result(const std::optional<std::string>& id, bool all) {
    if (all) return stop_all();
    if (!id) return fail(ErrorCode::InvalidInput, "stop requires an ID or --all");
    if (!is_single_path_component(*id)) {
        return fail(ErrorCode::InvalidInput, "invalid agent id: an id must be a single path component");
    }
    return stop_one(*id);
}

}  // namespace kiv
