#include "common/liveness.h"

#include "common/files.h"
#include "common/info_file.h"
#include "platform/process.h"

namespace kiv {

bool agent_online(const std::filesystem::path& perch_dir) {
    if (!path_exists(perch_dir / "ready")) return false;
    const auto pid = read_agent_pid(perch_dir);
    if (!pid) return true;  // a ready perch that records no numeric pid counts as online
    if (process_alive(*pid)) return true;
    // An agent whose own process has gone still counts while its parent runs.
    const auto parent_pid = read_parent_pid(perch_dir);
    return parent_pid && process_alive(*parent_pid);
}

}  // namespace kiv
