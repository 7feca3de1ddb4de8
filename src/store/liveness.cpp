/*
 * Answers each liveness question from the "ready" marker, the pid, parent pid and start mark in
 * the info file, and the process table. Overloads that take only a path read the info file
 * themselves; the others judge one already in hand, so a caller can reuse a single read. Nothing
 * is locked or kept between calls, so an answer describes only the moment it was made.
 */
#include "store/liveness.h"

#include <algorithm>
#include <chrono>
#include <system_error>

#include "platform/process.h"
#include "platform/text.h"
#include "store/files.h"
#include "store/info_file.h"
#include "store/perch_discovery.h"

namespace kiv {
namespace {

// A pid in text form is never tested, so it counts as live.
bool recorded_pid_is_live(const InfoJson& info) {
    if (const auto* pid = std::get_if<std::uint32_t>(&info.pid)) return process_alive(*pid);
    return true;
}

}  // namespace

std::optional<bool> recorded_process_alive(const std::optional<InfoJson>& info) {
    if (!info) return std::nullopt;
    const auto* pid = std::get_if<std::uint32_t>(&info->pid);
    // A pid in text form gives no answer even when a parent pid is recorded; agent_online turns
    // that absence into online.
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
    const auto info = read_info_json(perch_dir);
    // The mark belongs to the recorded pid, so it settles the matter only when `pid` is that
    // number; otherwise the start time and name decide. A mark the system cannot give now counts
    // as a match.
    if (info && info->start_mark) {
        const auto* recorded = std::get_if<std::uint32_t>(&info->pid);
        if (recorded && *recorded == pid) {
            const auto mark = process_start_mark(pid);
            return !mark || *mark == *info->start_mark;
        }
    }
    const auto started = process_start_time(pid);
    std::error_code error;
    const auto written = std::filesystem::last_write_time(perch_dir / "info.json", error);
    constexpr auto kStartPrecision = std::chrono::seconds(2);
    // File times use another clock than process starts, hence the conversion. For a file written
    // at 12:00:00, a start at 12:00:02 passes and one at 12:00:03 does not; a time that cannot be
    // read also gives false.
    if (!started || error || *started > std::chrono::file_clock::to_sys(written) + kStartPrecision) return false;
    const std::string program = info ? program_name(info->mode) : std::string();
    return std::ranges::any_of(process_names(pid), [&](const std::string& name) {
        // Without an info file or mode only "owl" matches; the emptiness test keeps a blank mode
        // from matching a blank process name.
        return name == "owl" || (!program.empty() && name == program);
    });
}

bool agent_online(const std::filesystem::path& perch_dir) {
    if (!path_exists(perch_dir / "ready")) return false;  // looked at first: no info file read then
    // A ready perch that records no numeric pid counts as online.
    return recorded_process_alive(perch_dir).value_or(true);
}

bool agent_online(const std::filesystem::path& perch_dir, const std::optional<InfoJson>& info) {
    if (!path_exists(perch_dir / "ready")) return false;
    return recorded_process_alive(info).value_or(true);
}

bool in_live_state(const std::optional<InfoJson>& info) {
    return info && info->state == AgentState::Live;
}

bool perch_is_live(const std::filesystem::path& perch_dir) {
    if (!path_exists(perch_dir / "ready")) return false;
    const auto info = read_info_json(perch_dir);
    return info && recorded_pid_is_live(*info);
}

bool perch_is_live(const std::filesystem::path& perch_dir, const InfoJson& info) {
    return path_exists(perch_dir / "ready") && recorded_pid_is_live(info);
}

// The info file is as old as the scan, but the marker is looked up now.
bool perch_is_live(const ScannedDir& scanned) {
    return scanned.info && perch_is_live(scanned.dir, *scanned.info);
}

bool doctor_counts_active(const std::optional<InfoJson>& info) {
    if (!info) return false;
    const auto* pid = std::get_if<std::uint32_t>(&info->pid);
    // The marker is left to the caller. A live parent suffices here even when the pid is text.
    return (info->parent_pid && process_alive(*info->parent_pid)) || (pid && process_alive(*pid));
}

std::optional<std::uint32_t> perch_held_without_lock(const std::filesystem::path& perch_dir, std::uint32_t own_pid) {
    if (!path_exists(perch_dir / "ready")) return std::nullopt;
    const auto pid = read_agent_pid(perch_dir);
    if (!pid || *pid == own_pid || !process_alive(*pid)) return std::nullopt;
    return pid;
}

}  // namespace kiv
