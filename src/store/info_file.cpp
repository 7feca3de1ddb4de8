/*
 * Turns the text of a perch's info.json into an InfoJson. The table of keys below drives
 * read_json_record, which returns one optional value per table row; the converters then check each
 * value's type, and the first failure in a required or optional key of the format rejects the
 * whole text. Extension keys are read leniently instead: an unsuitable value becomes absent or
 * empty. The functions that take a perch directory read the file again on each call and reduce any
 * failure to an absent result.
 */
#include "store/info_file.h"

#include <algorithm>
#include <array>
#include <limits>

#include "platform/text.h"
#include "kiv/ids.h"
#include "store/files.h"
#include "store/json_record.h"

namespace kiv {
namespace {

// Positions in the table below, used to index the values the reader returns. The two must keep the
// same order: a key inserted in only one of them would make each later name pick up another key's
// value.
enum Field : std::size_t {
    OwlId, Started, Mode, Pid, SessionId, State, ParentPid, ParentId, AgentId, Cwd, History, FrameAck, StartMark, AnswerAddress,
    Groups, ParentStartMark
};

// Rows marked as extensions differ in the reader too: a repeated extension key is skipped and its
// first value stays, while a repeat of any other listed key is an error. The row for
// project_history is the only list; it names the keys its entries must have.
constexpr std::array<RecordField, 16> kFields = {{
    {"owl_id"},
    {"started"},
    {"mode"},
    {"pid"},
    {"session_id"},
    {"state"},
    {"parent_pid"},
    {"parent_id"},
    {"agent_id"},
    {"cwd"},
    {"project_history", PROJECT_HISTORY_KEYS, "ProjectHistoryEntry"},
    {.key = "frame_ack", .extension = true},
    {.key = "start_mark", .extension = true},
    {.key = "answer_address", .extension = true},
    {.key = "groups", .extension = true},
    {.key = "parent_start_mark", .extension = true},
}};

// The groups an agent joined, written as one text of names separated by commas; a name outside the
// rule of ids is no group and is left out, as are repeats.
std::vector<std::string> group_names(const std::optional<RecordValue>& value) {
    // Works through the text piece by piece. For "a,b,a" the pieces start at 0, 2 and 4, and the
    // second "a" is dropped as a repeat, leaving a and b in the order first written.
    std::vector<std::string> names;
    if (!value || !value->scalar.is_string()) return names;
    const std::string text = value->scalar.get<std::string>();
    // The bound includes text.size(), so an empty text or a trailing comma yields one last empty
    // piece, which new_id_problem refuses. After the last piece `start` is size + 1 and the loop
    // ends.
    for (std::size_t start = 0; start <= text.size();) {
        const std::size_t comma = std::min(text.find(',', start), text.size());
        std::string name = text.substr(start, comma - start);
        if (!new_id_problem(name) && std::ranges::find(names, name) == names.end()) names.push_back(std::move(name));
        start = comma + 1;
    }
    return names;
}

// An extension key's number: a plain non-negative integer, or absent for any other value.
std::optional<std::uint64_t> plain_u64(const std::optional<RecordValue>& value) {
    if (!value || !value->scalar.is_number_unsigned()) return std::nullopt;
    return value->scalar.get<std::uint64_t>();
}

// Text is tried first and kept as text, so "1234" in quotes stays a string and read_agent_pid
// finds no number in it. The range is checked at 64 bits before narrowing: 4294967295 is accepted,
// while 4294967296 is refused rather than wrapped to 0.
std::expected<PidValue, std::string> to_pid(const std::optional<RecordValue>& value) {
    if (!value) return std::unexpected(std::string("missing field `pid`"));
    const auto& scalar = value->scalar;
    if (scalar.is_string()) return PidValue(scalar.get<std::string>());
    // The numeric form is the only other: a plain non-negative integer that fits 32 bits.
    if (scalar.is_number_unsigned() && scalar.get<std::uint64_t>() <= std::numeric_limits<std::uint32_t>::max()) {
        return PidValue(static_cast<std::uint32_t>(scalar.get<std::uint64_t>()));
    }
    return std::unexpected(std::string("data did not match any variant of untagged enum PidValue"));
}

std::expected<AgentState, std::string> to_state(const std::optional<RecordValue>& value) {
    auto name = required_string(value, "state");
    if (!name) return std::unexpected(name.error());
    if (const auto state = parse_state_name(*name)) return *state;
    // The message lists each known state in backquotes, separated by commas, in the order of
    // ALL_AGENT_STATES.
    std::string expected;
    for (const auto known : ALL_AGENT_STATES) {
        expected += (expected.empty() ? "`" : ", `") + std::string(state_name(known)) + "`";
    }
    return std::unexpected("unknown variant `" + *name + "`, expected one of " + expected);
}

}  // namespace

// Errors in the JSON itself, repeated keys and a malformed project history are reported by the
// reader before any check here. After that the order of the checks decides which of several faults
// the caller hears about.
std::expected<InfoJson, std::string> parse_info_json(std::string_view text) {
    auto values = read_json_record(text, "InfoJson", kFields);
    if (!values) return std::unexpected(values.error());
    const RecordValues& v = *values;

    // Required keys first, in table order, then the optional ones.
    auto owl_id = required_string(v[OwlId], "owl_id");
    if (!owl_id) return std::unexpected(owl_id.error());
    auto started = required_string(v[Started], "started");
    if (!started) return std::unexpected(started.error());
    auto mode = required_string(v[Mode], "mode");
    if (!mode) return std::unexpected(mode.error());
    auto pid = to_pid(v[Pid]);
    if (!pid) return std::unexpected(pid.error());
    auto session_id = required_string(v[SessionId], "session_id");
    if (!session_id) return std::unexpected(session_id.error());
    auto state = to_state(v[State]);
    if (!state) return std::unexpected(state.error());
    // For this key and the three after it, a missing key and a null both mean absent; a value of
    // another type still rejects the file.
    auto parent_pid = optional_u32(v[ParentPid]);
    if (!parent_pid) return std::unexpected(parent_pid.error());
    auto parent_id = optional_string(v[ParentId]);
    if (!parent_id) return std::unexpected(parent_id.error());
    auto agent_id = optional_string(v[AgentId]);
    if (!agent_id) return std::unexpected(agent_id.error());
    auto cwd = optional_string(v[Cwd]);
    if (!cwd) return std::unexpected(cwd.error());

    std::vector<ProjectHistoryEntry> history;
    if (v[History]) {
        for (auto& entry : v[History]->entries) {
            // The reader completes an entry only when all its keys are present and stores them in
            // the order of PROJECT_HISTORY_KEYS, so the four indexes exist and match the members
            // of ProjectHistoryEntry.
            history.push_back(ProjectHistoryEntry{std::move(entry[0]), std::move(entry[1]), std::move(entry[2]),
                                                  std::move(entry[3])});
        }
    }
    return InfoJson{
        .owl_id = std::move(*owl_id),
        .started = std::move(*started),
        .mode = std::move(*mode),
        .pid = std::move(*pid),
        .session_id = std::move(*session_id),
        .state = *state,
        .parent_pid = *parent_pid,
        .parent_id = std::move(*parent_id),
        .agent_id = std::move(*agent_id),
        .cwd = std::move(*cwd),
        .project_history = std::move(history),
        .frame_ack = optional_u32(v[FrameAck]).value_or(std::nullopt),
        .start_mark = plain_u64(v[StartMark]),
        .answer_address = v[AnswerAddress] && v[AnswerAddress]->scalar.is_string()
                              ? std::optional<std::string>(v[AnswerAddress]->scalar.get<std::string>())
                              : std::nullopt,
        .groups = group_names(v[Groups]),
        .parent_start_mark = plain_u64(v[ParentStartMark]),
    };
}

// The text must be valid UTF-8 before it is parsed.
std::optional<InfoJson> read_info_json(const std::filesystem::path& perch_dir) {
    const auto text = read_file(perch_dir / "info.json");
    if (!text || !is_valid_utf8(*text)) return std::nullopt;
    auto info = parse_info_json(*text);
    if (!info) return std::nullopt;  // why a file was rejected is reported nowhere
    return std::move(*info);
}

std::optional<std::uint32_t> read_agent_pid(const std::filesystem::path& perch_dir) {
    const auto info = read_info_json(perch_dir);
    if (!info) return std::nullopt;
    if (const auto* number = std::get_if<std::uint32_t>(&info->pid)) return *number;
    return std::nullopt;
}

std::optional<std::uint32_t> read_parent_pid(const std::filesystem::path& perch_dir) {
    const auto info = read_info_json(perch_dir);
    if (!info) return std::nullopt;
    // A file that records no parent gives the same absent result as no valid file.
    return info->parent_pid;
}

}  // namespace kiv
