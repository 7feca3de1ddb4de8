#pragma once

// The agent info file, "info.json", that each agent writes into its perch to describe itself. The
// library only reads it; every read goes to the disk again.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "kiv/agent_state.h"

namespace kiv {

// The recorded process id: numeric (an operating-system process id) or text (never converted, even
// when it holds only digits; only the numeric form is ever used as a process id).
using PidValue = std::variant<std::uint32_t, std::string>;

struct ProjectHistoryEntry {
    std::string name;
    std::string branch;
    std::string first_seen;
    std::string last_seen;
};

struct InfoJson {
    std::string owl_id;
    std::string started;
    std::string mode;
    PidValue pid;
    std::string session_id;
    AgentState state;
    std::optional<std::uint32_t> parent_pid;
    std::optional<std::string> parent_id;
    std::optional<std::string> agent_id;
    std::optional<std::string> cwd;
    std::vector<ProjectHistoryEntry> project_history;
    // Not part of the file's format: the version of the delivery acknowledgement the agent gives
    // (delivery/frame.h), read where our listeners write it; absent for any value that is not a
    // non-negative integer below 2^32, which never makes the file invalid.
    std::optional<std::uint32_t> frame_ack = std::nullopt;
    // Not part of the format either: process_start_mark of `pid` when our listener wrote the file, so
    // that stop tells the agent from a later process given the same id exactly (platform/process.h).
    std::optional<std::uint64_t> start_mark = std::nullopt;
    // Not part of the format either: where a perch in the touch state (a ring's, there for one
    // answer) accepts that answer. Such a perch has no registry row, which would cost the ring two
    // registry writes; our senders read its address here. Absent for any value that is not a string.
    std::optional<std::string> answer_address = std::nullopt;
    // Not part of the format either: the groups the agent joined (`owl listen --group`), written as
    // "groups":"reviewers,builders" (names follow the rule of ids, so none holds a comma); empty when
    // the key is missing or not a string.
    std::vector<std::string> groups = {};
    // Not part of the format either: process_start_mark of `parent_pid` when a coding agent's session
    // wrote the file (the host process both halves of a session run under), so that a later process
    // given the host's id is never taken for it. Absent for any value that is not a plain number.
    std::optional<std::uint64_t> parent_start_mark = std::nullopt;
};

// The keys of a project history entry, all required strings, in declaration order.
inline constexpr std::string_view PROJECT_HISTORY_KEYS[] = {"name", "branch", "first_seen", "last_seen"};

// Parses the text of an info file; the error carries the reader's message.
std::expected<InfoJson, std::string> parse_info_json(std::string_view text);

// The perch's "info.json", or absent when it cannot be read, is not UTF-8 or does not parse.
std::optional<InfoJson> read_info_json(const std::filesystem::path& perch_dir);
// The numeric pid of the perch's info file; absent without a valid file or for a pid in text form.
std::optional<std::uint32_t> read_agent_pid(const std::filesystem::path& perch_dir);
// The parent pid of the perch's info file; absent without a valid file or when none is recorded.
std::optional<std::uint32_t> read_parent_pid(const std::filesystem::path& perch_dir);

}  // namespace kiv
