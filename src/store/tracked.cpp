/*
 * Reads what is stored about a tracked agent and reduces it to its last start, machine and
 * project. tracked_summary first tries the strict route, where parse_tracked_agent_info accepts or
 * refuses the record as a whole, and then the lenient one through the perch info file, where each
 * value falls back separately. The strict parser's error text is dropped on the way, so the caller
 * can't tell from the result which file answered. The overloads without a Home work from the
 * environment.
 */
#include "store/tracked.h"

#include <array>

#include <nlohmann/json.hpp>

#include "kiv/home.h"
#include "platform/env.h"
#include "platform/host_name.h"
#include "platform/path_text.h"
#include "platform/text.h"
#include "store/files.h"
#include "store/json_record.h"
#include "store/perch_path.h"

namespace kiv {
namespace {

// Entries are read back by position: e[0], e[1] and e[2] in parse_tracked_agent_info are name,
// first_seen and last_seen in this order.
constexpr std::string_view kMachineHistoryKeys[] = {"name", "first_seen", "last_seen"};

// Each enumerator is the index of its key in kFields and of its value in the record read, so both
// lists must keep the same order.
enum Field : std::size_t { AgentId, LastStarted, LastMachineName, LastProjectName, MachineHistory, ProjectHistory };

constexpr std::array<RecordField, 6> kFields = {{
    {"agent_id"},
    {"last_started"},
    {"last_machine_name"},
    {"last_project_name"},
    {"machine_history", kMachineHistoryKeys, "MachineHistoryEntry"},
    {"project_history", PROJECT_HISTORY_KEYS, "ProjectHistoryEntry"},
}};

// The summary the perch info file gives when the tracked record does not read. Only syntax must be
// valid there; each of the three values falls back on its own.
TrackedSummary summary_from_perch_info(const nlohmann::json& info, std::string machine) {
    TrackedSummary summary{"", std::move(machine), std::nullopt};
    // JSON that is valid but no object, such as [], still gives a summary: an empty start, the
    // given machine and no project.
    if (!info.is_object()) return summary;
    if (const auto started = info.find("started"); started != info.end() && started->is_string()) {
        summary.last_started = started->get<std::string>();
    }
    const auto history = info.find("project_history");
    if (history != info.end() && history->is_array() && !history->empty()) {
        // An entry may be a plain string or an object with a string "name"; anything else leaves
        // the project empty.
        const nlohmann::json& first = history->front();
        std::string project;
        if (first.is_string()) {
            project = first.get<std::string>();
        } else if (first.is_object()) {
            if (const auto name = first.find("name"); name != first.end() && name->is_string()) {
                project = name->get<std::string>();
            }
        }
        // An empty name counts as no project, and later entries are not tried: ["", "b"] gives
        // none.
        if (!project.empty()) summary.last_project = std::move(project);
    }
    return summary;
}

}  // namespace

std::expected<TrackedAgentInfo, std::string> parse_tracked_agent_info(std::string_view text) {
    auto values = read_json_record(text, "TrackedAgentInfo", kFields);
    if (!values) return std::unexpected(values.error());
    RecordValues& v = *values;
    // The fields are checked one after another, so a record with several faults reports the first
    // in this order.
    auto agent_id = required_string(v[AgentId], "agent_id");
    if (!agent_id) return std::unexpected(agent_id.error());
    auto last_started = required_string(v[LastStarted], "last_started");
    if (!last_started) return std::unexpected(last_started.error());
    auto last_machine_name = required_string(v[LastMachineName], "last_machine_name");
    if (!last_machine_name) return std::unexpected(last_machine_name.error());
    auto last_project_name = optional_string(v[LastProjectName]);
    if (!last_project_name) return std::unexpected(last_project_name.error());

    TrackedAgentInfo info{std::move(*agent_id), std::move(*last_started), std::move(*last_machine_name),
                          std::move(*last_project_name), {}, {}};
    // A history without a value leaves its list empty and is no error.
    if (v[MachineHistory]) {
        for (auto& e : v[MachineHistory]->entries) {
            info.machine_history.push_back({std::move(e[0]), std::move(e[1]), std::move(e[2])});
        }
    }
    if (v[ProjectHistory]) {
        for (auto& e : v[ProjectHistory]->entries) {
            // The four positions follow PROJECT_HISTORY_KEYS, so a change to the order there must
            // be matched here.
            info.project_history.push_back({std::move(e[0]), std::move(e[1]), std::move(e[2]), std::move(e[3])});
        }
    }
    return info;
}

std::filesystem::path tracked_agent_dir(const Home& home, std::string_view name) {
    return home.psyches() / "agents" / path_from_utf8(name);
}

std::filesystem::path tracked_agent_dir(std::string_view name) {
    return psyche_dir() / "agents" / path_from_utf8(name);
}

std::optional<TrackedSummary> tracked_summary(std::string_view name) {
    return tracked_summary(environment_home(), name);
}

std::optional<TrackedSummary> tracked_summary(const Home& home, std::string_view name) {
    // A file that can't be read, is not UTF-8 or fails the parser drops through to the perch file
    // below; none of these ends the search.
    if (const auto text = read_file(tracked_agent_dir(home, name) / "info.json"); text && is_valid_utf8(*text)) {
        if (auto info = parse_tracked_agent_info(*text)) {
            return TrackedSummary{std::move(info->last_started), std::move(info->last_machine_name),
                                  std::move(info->last_project_name)};
        }
    }
    const auto text = read_file(home.flat_perch(name) / "info.json");
    // Refused as every info file is: a byte-order mark, or a NUL that would end the parse early.
    if (!text || !is_valid_utf8(*text) || refused_json_text(*text)) return std::nullopt;
    // Parsed whole with nlohmann's iterative parser; ill-formed JSON gives no summary.
    const auto info = nlohmann::json::parse(*text, nullptr, false);
    if (info.is_discarded()) return std::nullopt;
    return summary_from_perch_info(info, machine_name(home));
}

namespace {

std::string machine_name_from(std::optional<std::string> computer_name) {
    // An empty variable is treated like an unset one, so the host name is asked for in both cases.
    if (computer_name && !computer_name->empty()) return std::move(*computer_name);
    if (auto name = host_name()) return std::move(*name);
    return "unknown";
}

}  // namespace

std::string machine_name(const Home& home) {
    return machine_name_from(home.variable("COMPUTERNAME"));
}

std::string machine_name() {
    return machine_name_from(env_var("COMPUTERNAME"));
}

}  // namespace kiv
