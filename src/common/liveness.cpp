#include "common/liveness.h"

#include <chrono>
#include <system_error>

#include "common/files.h"
#include "common/info_file.h"
#include "platform/process.h"

namespace kiv {

std::optional<bool> recorded_process_alive(const std::optional<InfoJson>& info) {
    if (!info) return std::nullopt;
    const auto* pid = std::get_if<std::uint32_t>(&info->pid);
    if (pid == nullptr) return std::nullopt;
    if (process_alive(*pid)) return true;
    // An agent whose own process has gone still counts while its parent runs.
    return info->parent_pid && process_alive(*info->parent_pid);
}

std::optional<bool> recorded_process_alive(const std::filesystem::path& perch_dir) {
    return recorded_process_alive(read_info_json(perch_dir));
}

bool recorded_pid_is_agent(const std::filesystem::path& perch_dir, std::uint32_t pid) {
    if (!process_alive(pid)) return false;
    if (const auto info = read_info_json(perch_dir); info && info->start_mark) {
        const auto* recorded = std::get_if<std::uint32_t>(&info->pid);
        if (recorded && *recorded == pid) {
            const auto mark = process_start_mark(pid);
            return !mark || *mark == *info->start_mark;
        }
    }
    const auto started = process_start_time(pid);
    std::error_code error;
    const auto written = std::filesystem::last_write_time(perch_dir / "info.json", error);
    if (!started || error) return true;
    constexpr auto kStartPrecision = std::chrono::seconds(2);
    return *started <= std::chrono::file_clock::to_sys(written) + kStartPrecision;
}

bool agent_online(const std::filesystem::path& perch_dir) {
    if (!path_exists(perch_dir / "ready")) return false;
    // A ready perch that records no numeric pid counts as online.
    return recorded_process_alive(perch_dir).value_or(true);
}

}  // namespace kiv
