#pragma once

// The doctor's checks, each on its own: they read what they need themselves and never fail; every
// problem becomes a warn or fail line. The run (doctor.cpp) calls them in their fixed order. The
// doctor makes the home's directories it looks into, as it always has: the home itself before the
// layout check, and "owlery", "status" and "psyches/tracked" in the checks that read them (so the
// layout check tells what was missing before the doctor first ran).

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
CheckLine check_layout(const Home& home);
CheckLine check_env_vars(const Home& home);
CheckLines check_wrapper_pid_files(const Home& home, bool fix);

// The perches of the owlery, read from one scan (OwleryScan::take, once the owlery is made) that a
// run shares between its checks.
CheckLines check_stale_perches(bool fix, const OwleryScan& scan);
CheckLines check_offline_perches(const OwleryScan& scan);
CheckLines check_duplicate_perches(bool fix, const OwleryScan& scan);
CheckLines check_orphan_psyches(const OwleryScan& scan);
CheckLine check_orphan_workers(const OwleryScan& scan);

// The databases: the registry with a TCP probe of each entry, and the size of every spool.
// Each probe within the home's limit.
CheckLine check_registry(const Home& home, bool fix);
CheckLines check_spools(const Home& home, const OwleryScan& scan);

// The tracked seed repository; every git run ends after the home's git limit (see scan_seed).
CheckLines check_tracked(const Home& home, bool fix);

// A total body length in KB as the spool check prints it: length / 1024 rounded to a whole number,
// ties to even.
std::string kilobytes_text(std::int64_t length);

}  // namespace kiv
