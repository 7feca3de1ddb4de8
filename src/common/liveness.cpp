#include "common/liveness.h"

#include "common/files.h"
#include "common/info_file.h"
#include "platform/process.h"

namespace kiv {

std::optional<bool> recorded_process_alive(const std::filesystem::path& perch_dir) {
    const auto pid = read_agent_pid(perch_dir);
    if (!pid) return std::nullopt;
    if (process_alive(*pid)) return true;
    // An agent whose own process has gone still counts while its parent runs.
    const auto parent_pid = read_parent_pid(perch_dir);
    return parent_pid && process_alive(*parent_pid);
}

bool agent_online(const std::filesystem::path& perch_dir) {
    if (!path_exists(perch_dir / "ready")) return false;
    // A ready perch that records no numeric pid counts as online.
    return recorded_process_alive(perch_dir).value_or(true);
}

}  // namespace kiv
