#include "kiv/doctor.h"

#include "doctor/doctor_checks.h"
#include "store/files.h"
#include "store/git.h"

namespace kiv {

DoctorOutcome doctor_result(bool fix) {
    home_dir();  // made as it always was, with the fatal error that names where the home came from
    return doctor_result(home_from_environment(), fix);
}

DoctorOutcome doctor_result(const Home& home, bool fix) {
    // The layout check runs first: later checks create "owlery", "status" and "psyches/tracked".
    CheckLines lines;
    auto add = [&lines](auto&& produced) {
        if constexpr (std::is_same_v<std::decay_t<decltype(produced)>, CheckLine>) {
            lines.push_back(std::move(produced));
        } else {
            for (CheckLine& line : produced) lines.push_back(std::move(line));
        }
    };
    add(check_layout(home));
    add(check_env_vars(home));
    // One scan of the owlery serves every perch check. The repairs before the duplicate check
    // change markers, registry rows, pid files and worktrees, none of what a scan holds; the
    // duplicate repair removes perches, so the checks after it scan again.
    ensure_dir(home.owlery(), "Failed to create owlery directory");
    OwleryScan scan = OwleryScan::take(home);
    add(check_stale_perches(fix, scan));
    add(check_registry(home, fix));
    add(check_wrapper_pid_files(home, fix));
    add(check_spools(home, scan));
    add(check_tracked(home, fix));
    add(check_offline_perches(scan));
    add(check_duplicate_perches(fix, scan));
    if (fix) scan = OwleryScan::take(home);
    add(check_orphan_psyches(scan));
    add(check_orphan_workers(scan));

    DoctorOutcome outcome{{}, 0, 0, 0};
    for (CheckLine& line : lines) {
        switch (line.status) {
            case CheckStatus::Pass: ++outcome.pass_count; break;
            case CheckStatus::Warn: ++outcome.warn_count; break;
            case CheckStatus::Fail: ++outcome.fail_count; break;
        }
        outcome.checks.push_back(
            DoctorCheck{std::move(line.name), std::string(status_text(line.status)), std::move(line.detail)});
    }
    return outcome;
}

}  // namespace kiv
