#include "kiv/list.h"

#include <algorithm>
#include <filesystem>
#include <vector>

#include "delivery/bridge_link.h"
#include "kiv/home.h"
#include "platform/path_text.h"
#include "store/files.h"
#include "store/info_file.h"
#include "store/liveness.h"
#include "store/parked.h"
#include "store/perch_discovery.h"
#include "store/perch_path.h"
#include "store/spool.h"
#include "store/unix_time.h"

namespace kiv {
namespace {

namespace fs = std::filesystem;

struct Candidate {
    fs::path dir;
    std::string id;  // the directory name, U+FFFD for what is not valid Unicode
};

// Flat directories first, then every nested one, stably sorted by name as bytes, so a flat perch
// comes before a nested one of the same name.
std::vector<Candidate> sorted_candidates(const Home& home) {
    std::vector<Candidate> candidates;
    const auto scanned = scan_perch_dirs(home);
    for (const PerchDirs& perch : scanned) candidates.push_back({perch.dir, path_display(perch.dir.filename())});
    for (const PerchDirs& perch : scanned) {
        for (const fs::path& nested : perch.nested) candidates.push_back({nested, path_display(nested.filename())});
    }
    std::ranges::stable_sort(candidates, [](const Candidate& a, const Candidate& b) {
        return std::string_view(a.id).compare(b.id) < 0;  // char_traits<char> compares as unsigned bytes
    });
    return candidates;
}

}  // namespace

ListOutcome list_result(bool online_only, bool live_only, bool include_psyches) {
    return list_result(environment_home(), online_only, live_only, include_psyches);
}

ListOutcome list_result(const Home& home, bool online_only, bool live_only, bool include_psyches) {
    ListOutcome outcome;
    const fs::path owlery = home.owlery();
    for (const Candidate& candidate : sorted_candidates(home)) {
        const auto info = read_info_json(candidate.dir);
        if (info) {
            const AgentState state = info->state;
            if (state == AgentState::Spine || state == AgentState::Touch || state == AgentState::Working) continue;
            if (state == AgentState::Psyche && !include_psyches) continue;
        }
        const bool is_live = in_live_state(info);
        if (live_only && !is_live) continue;
        const bool online = agent_online(candidate.dir, info);
        if (!online && (!info || online_only)) continue;

        // Counting never creates a perch: where the rule names none, nothing is pending. A spool that
        // exists and cannot be read (damaged, not a database, locked past the busy timeout) says so.
        const auto pending = waiting_counts(perch_path_of_name(owlery, candidate.dir.filename()), home.unix_now());
        ListEntry entry{
            .id = candidate.id,
            .pending = pending && pending->pending > 0 ? static_cast<std::uint64_t>(pending->pending) : 0,
            .state = info ? std::string(state_name(info->state)) : std::string("unknown"),
            .online = online,
            .is_live = is_live,
            .groups = info ? info->groups : std::vector<std::string>{},
            .parked = pending && pending->parked > 0 ? static_cast<std::uint64_t>(pending->parked) : 0,
        };
        if (!pending && pending.error().message != NO_PERCH_DIRECTORY) entry.spool_error = pending.error().message;
        (online ? outcome.online : outcome.offline).push_back(std::move(entry));
    }
    return outcome;
}

void keep_group_members(ListOutcome& outcome, std::string_view group) {
    for (auto* entries : {&outcome.online, &outcome.offline}) {
        std::erase_if(*entries, [&](const ListEntry& entry) { return std::ranges::find(entry.groups, group) == entry.groups.end(); });
    }
}

Result<std::vector<HostEntry>> list_hosts() {
    return list_hosts(environment_home());
}

Result<std::vector<HostEntry>> list_hosts(const Home& home) {
    return bridge_hosts(home);
}

}  // namespace kiv
