#pragma once

// The SQLite work the system must do, alone: what a spool operation costs when nothing else runs.
// Each call opens the spool with the busy timeout, sets the two pragmas, runs the schema statement
// and the two migrations, does its query or insert, and closes; through SQLite's C API directly.

#include <filesystem>

namespace kiv::bench {

// COUNT of pending messages, as list needs per listed agent.
void baseline_pending_count(const std::filesystem::path& perch);
// COUNT and SUM(LENGTH(body)), as the doctor's spool check needs per perch.
void baseline_spool_stats(const std::filesystem::path& perch);
// One INSERT, as a queued send needs.
void baseline_insert(const std::filesystem::path& perch);
// The registry lookup every send makes first: open owlery/.registry with the busy timeout, the two
// pragmas and the schema statement, SELECT the target's address, close.
void baseline_registry_lookup(const std::filesystem::path& owlery, const char* id);

}  // namespace kiv::bench
