#include "owl/doctor.h"

#include "common/git.h"
#include "owl/doctor_checks.h"

namespace kiv {

DoctorOutcome doctor_result(bool fix) {
    return doctor_result(fix, GIT_TIMEOUT);
}

DoctorOutcome doctor_result(bool fix, std::chrono::milliseconds git_timeout) {
    // The layout check runs first: later checks create "owlery", "status" and "psyches/tracked".
    CheckLines lines;
    auto add = [&lines](auto&& produced) {
        if constexpr (std::is_same_v<std::decay_t<decltype(produced)>, CheckLine>) {
            lines.push_back(std::move(produced));
        } else {
            for (CheckLine& line : produced) lines.push_back(std::move(line));
        }
    };
    add(check_layout());
    add(check_env_vars());
    add(check_stale_perches(fix));
    add(check_registry(fix));
    add(check_wrapper_pid_files(fix));
    add(check_spools());
    add(check_tracked(fix, git_timeout));
    add(check_offline_perches());
    add(check_duplicate_perches(fix));
    add(check_orphan_psyches());
    add(check_orphan_workers());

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
