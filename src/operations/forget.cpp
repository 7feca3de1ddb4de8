#include "kiv/forget.h"

#include <filesystem>
#include <system_error>

#include "kiv/home.h"
#include "platform/error_text.h"
#include "platform/file_lock.h"
#include "platform/path_text.h"
#include "platform/process.h"
#include "store/files.h"
#include "store/info_file.h"
#include "store/liveness.h"
#include "store/perch_path.h"
#include "store/registry.h"
#include "store/session_cache.h"
#include "store/spool.h"

namespace kiv {

Result<ForgetOutcome> forget_result(std::string_view given, bool force) {
    return forget_result(environment_home(), given, force);
}

Result<ForgetOutcome> forget_result(const Home& home, std::string_view given, bool force) {
    if (!is_single_path_component(given)) return fail(ErrorCode::InvalidInput, "invalid agent id: an id must be a single path component");
    ForgetOutcome outcome{.id = std::string(given)};
    // The registry row and the session cache name the agent as the owlery spells it (Windows finds
    // "Alice" as "alice").
    const std::string id = owlery_spelling(home, given);
    const auto perch = home.perch(id);
    if (!directory_exists(perch)) return outcome;

    // Held while the perch goes, so that no listener takes it meanwhile; a listener that holds it
    // now is running.
    auto lock = FileLock::try_lock(perch / ".holder");
    if (!lock) return fail(ErrorCode::Storage, "cannot look at " + path_display(perch) + ": " + lock.error());
    const bool held_elsewhere = !lock->has_value();
    if (held_elsewhere || agent_online(perch)) {
        outcome.status = ForgetStatus::Live;
        outcome.pid = read_agent_pid(perch);
        return outcome;
    }
    // Workers' and psyches' perches live inside their parent's: they are agents of their own,
    // forgotten (or not) each by its own id.
    std::error_code nested_listed;
    for (const auto& entry : std::filesystem::directory_iterator(perch / "nested", nested_listed)) {
        outcome.nested.push_back(path_display(entry.path().filename()));
    }
    if (!outcome.nested.empty()) {
        outcome.status = ForgetStatus::HoldsOthers;
        return outcome;
    }
    if (path_exists(perch / "spool.db")) {
        const auto pending = pending_count(perch);
        if (!pending) return fail(ErrorCode::Storage, "cannot read the spool of " + std::string(id) + ": " + pending.error().text());
        outcome.pending = *pending;
        if (*pending > 0 && !force) {
            outcome.status = ForgetStatus::WouldLoseMail;
            return outcome;
        }
    }

    const auto owlery = home.owlery();
    if (const auto pid = registry_pid(owlery, id); pid && !process_alive(*pid)) {
        outcome.registry_row = remove_agent(owlery, id).has_value();
    }
    forget_session(home, id);
    // Everything but the lock file while the lock is held.
    std::error_code listed;
    for (const auto& entry : std::filesystem::directory_iterator(perch, listed)) {
        if (entry.path().filename() == ".holder") continue;
        const bool directory = entry.is_directory() && !entry.is_symlink();
        if (const std::error_code removed = directory ? remove_directory_tree(entry.path()) : remove_file(entry.path())) {
            return fail(ErrorCode::Storage, "cannot remove " + path_display(entry.path()) + ": " + error_text(removed));
        }
    }
    if (listed) return fail(ErrorCode::Storage, "cannot list " + path_display(perch) + ": " + error_text(listed));
    // The lock file goes while the lock is held where the system allows it (POSIX), else right after
    // (Windows removes an open file only once it is closed); the directory only while empty, so that
    // a listener that took the perch in between keeps what it made.
    (void)remove_file(perch / ".holder");
    lock->reset();
    (void)remove_file(perch / ".holder");
    std::error_code removed;
    std::filesystem::remove(perch, removed);
    if (removed) return fail(ErrorCode::Storage, "cannot remove " + path_display(perch) + ": " + error_text(removed));
    outcome.status = ForgetStatus::Forgotten;
    return outcome;
}

}  // namespace kiv
