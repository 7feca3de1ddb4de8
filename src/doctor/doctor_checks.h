#pragma once

// The doctor's checks, each on its own: they read what they need themselves and never fail; every
// problem becomes a warn or fail line. The run (doctor.cpp) calls them in their fixed order.

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "kiv/outcomes.h"
#include "store/git.h"
#include "store/perch_discovery.h"

namespace kiv {

using CheckLines = std::vector<CheckLine>;

inline CheckLine pass_line(std::string name, std::string detail) {
    return CheckLine{std::move(name), std::move(detail), CheckStatus::Pass};
}
inline CheckLine warn_line(std::string name, std::string detail) {
    return CheckLine{std::move(name), std::move(detail), CheckStatus::Warn};
}
inline CheckLine fail_line(std::string name, std::string detail) {
    return CheckLine{std::move(name), std::move(detail), CheckStatus::Fail};
}

// The home's frame: its directories, the agent's environment, the wrapper pid files.
CheckLine check_layout();
CheckLine check_env_vars();
CheckLines check_wrapper_pid_files(bool fix);

// The perches of the owlery, read from one scan that a run shares between its checks (a check
// called alone scans for itself).
CheckLines check_stale_perches(bool fix, const OwleryScan& scan = OwleryScan::take());
CheckLines check_offline_perches(const OwleryScan& scan = OwleryScan::take());
CheckLines check_duplicate_perches(bool fix, const OwleryScan& scan = OwleryScan::take());
CheckLines check_orphan_psyches(const OwleryScan& scan = OwleryScan::take());
CheckLine check_orphan_workers(const OwleryScan& scan = OwleryScan::take());

// The databases: the registry with a TCP probe of each entry, and the size of every spool.
CheckLine check_registry(bool fix);
CheckLines check_spools(const OwleryScan& scan = OwleryScan::take());

// The tracked seed repository; every git run ends after `git_timeout` (see scan_seed).
CheckLines check_tracked(bool fix, std::chrono::milliseconds git_timeout = GIT_TIMEOUT);

// A total body length in KB as the spool check prints it: length / 1024 rounded to a whole number,
// ties to even.
std::string kilobytes_text(std::int64_t length);

}  // namespace kiv
