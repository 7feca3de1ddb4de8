#include "kiv/list.h"

#include <algorithm>
#include <filesystem>
#include <vector>

#include "common/files.h"
#include "common/info_file.h"
#include "common/liveness.h"
#include "common/owlery.h"
#include "common/perch_discovery.h"
#include "common/perch_path.h"
#include "common/spool.h"
#include "platform/path_text.h"

namespace kiv {
namespace {

namespace fs = std::filesystem;

struct Candidate {
    fs::path dir;
    std::string id;  // the directory name, U+FFFD for what is not valid Unicode
};

// Flat directories first, then every nested one, stably sorted by name as bytes, so a flat perch
// comes before a nested one of the same name.
std::vector<Candidate> sorted_candidates() {
    std::vector<Candidate> candidates;
    const auto scanned = scan_perch_dirs();
    for (const PerchDirs& perch : scanned) candidates.push_back({perch.dir, path_display(perch.dir.filename())});
    for (const PerchDirs& perch : scanned) {
        for (const fs::path& nested : perch.nested) candidates.push_back({nested, path_display(nested.filename())});
    }
    std::ranges::stable_sort(candidates, [](const Candidate& a, const Candidate& b) {
        return std::string_view(a.id).compare(b.id) < 0;  // char_traits<char> compares as unsigned bytes
    });
    return candidates;
}

// agent_online over the info file the listing has read already: each file of a perch is read once
// per listing, and the answer is one the same files could give at the moment they were read.
bool listed_online(const fs::path& dir, const std::optional<InfoJson>& info) {
    if (!path_exists(dir / "ready")) return false;
    return recorded_process_alive(info).value_or(true);
}

}  // namespace

ListOutcome list_result(bool online_only, bool live_only, bool include_psyches) {
    ListOutcome outcome;
    const fs::path owlery = owlery_dir();
    for (const Candidate& candidate : sorted_candidates()) {
        const auto info = read_info_json(candidate.dir);
        if (info) {
            const AgentState state = info->state;
            if (state == AgentState::Spine || state == AgentState::Touch || state == AgentState::Working) continue;
            if (state == AgentState::Psyche && !include_psyches) continue;
        }
        const bool is_live = info && info->state == AgentState::Live;
        if (live_only && !is_live) continue;
        const bool online = listed_online(candidate.dir, info);
        if (!online && (!info || online_only)) continue;

        // Counting never creates a perch: where the rule names none, nothing is pending. A spool that
        // exists and cannot be read (damaged, not a database, locked past the busy timeout) says so.
        const auto pending = pending_count(perch_path_of_name(owlery, candidate.dir.filename()));
        ListEntry entry{
            .id = candidate.id,
            .pending = pending && *pending > 0 ? static_cast<std::uint64_t>(*pending) : 0,
            .state = info ? std::string(state_name(info->state)) : std::string("unknown"),
            .online = online,
            .is_live = is_live,
        };
        if (!pending && pending.error().message != NO_PERCH_DIRECTORY) entry.spool_error = pending.error().message;
        (online ? outcome.online : outcome.offline).push_back(std::move(entry));
    }
    return outcome;
}

}  // namespace kiv
