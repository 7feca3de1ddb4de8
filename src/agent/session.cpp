/*
 * Ties a flat perch to the host process a session runs under, found by walking up the process
 * ancestors past shells. The perch's info.json is the shared state: it records the host's pid and
 * start mark, and later calls read it back to recognise the same session. Ids come from one base,
 * numbered in order, and a number is taken again once its perch is offline. Choosing an id
 * reserves nothing, so the choice and the marking or holding that follows belong under one
 * SessionLock. The overloads without a Home use environment_home().
 */
#include "agent/session_host.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <charconv>
#include <system_error>
#include <thread>

#include "kiv/home.h"
#include "kiv/ids.h"
#include "kiv/time_text.h"
#include "platform/error_text.h"
#include "platform/file_access.h"
#include "platform/file_lock.h"
#include "platform/path_text.h"
#include "platform/process.h"
#include "platform/replace_file.h"
#include "store/files.h"
#include "store/info_file.h"
#include "store/liveness.h"
#include "store/perch_path.h"
#include "store/spool.h"

namespace kiv {
namespace {

namespace fs = std::filesystem;

// Programs that stand between a host and the command it runs: shells, and owl itself (a hook whose
// command runs owl through a script).
constexpr std::array<std::string_view, 14> kGoBetweens = {"sh",  "bash", "dash", "zsh", "ksh",        "mksh", "fish",
                                                          "tcsh", "csh", "env",  "cmd", "powershell", "pwsh", "owl"};

// The most sessions one base gives ids to: BASE and BASE-2 to BASE-99.
constexpr int kMostSessions = 99;

// A later session's id: the base cut so that "-N" fits the rule of ids.
std::string numbered_id(std::string_view base, int number) {
    if (number == 1) return std::string(base);
    const std::string suffix = "-" + std::to_string(number);
    // The base gives way, not the number, so the id never exceeds MAX_NEW_ID. A short base stays
    // whole: "scout" and 12 give "scout-12".
    return std::string(base.substr(0, std::min(base.size(), MAX_NEW_ID - suffix.size()))) + suffix;
}

// The session number an owlery entry's name gives for `base`: 1 for BASE, N for BASE-N.
std::optional<int> session_number(std::string_view name, std::string_view base) {
    if (name == base) return 1;
    const std::size_t dash = name.rfind('-');
    if (dash == std::string_view::npos) return std::nullopt;
    int number = 0;
    const auto digits = name.substr(dash + 1);
    const auto parsed = std::from_chars(digits.data(), digits.data() + digits.size(), number);
    // The whole tail after the last dash must be a number from 2 to 99: "scout-1", "scout-100" and
    // "scout-2b" all name no session, since number 1 is the bare base.
    if (parsed.ec != std::errc() || parsed.ptr != digits.data() + digits.size() || number < 2 || number > kMostSessions) {
        return std::nullopt;
    }
    // Building the id again and comparing covers two cases at once: a long base that was cut still
    // matches, and "scout-02" is refused, since 2 gives "scout-2".
    if (name != numbered_id(base, number)) return std::nullopt;
    return number;
}

// The perches of `base`'s sessions in the owlery, in the order their ids are given.
std::vector<std::string> session_perches(const Home& home, std::string_view base) {
    std::vector<std::pair<int, std::string>> found;
    std::error_code failed;
    // An owlery that cannot be opened gives an empty list, and an error midway ends the scan with
    // the names found so far; neither is reported to the caller.
    for (fs::directory_iterator entry(home.owlery(), failed), end; !failed && entry != end; entry.increment(failed)) {
        const auto name = path_to_utf8(entry->path().filename());
        if (!name) continue;
        if (const auto number = session_number(*name, base)) found.emplace_back(*number, *name);
    }
    // Directory order is unspecified. Sorting on the number puts "scout-2" before "scout-10",
    // which sorting on the names would not.
    std::ranges::sort(found);
    std::vector<std::string> ids;
    for (auto& [number, id] : found) ids.push_back(std::move(id));
    return ids;
}

// A pid can be reused by a later process, so the start marks must agree too when both are known.
// If either is missing, the pid alone decides.
bool records_host(const InfoJson& info, const SessionHost& host) {
    if (info.state != AgentState::Live || info.parent_pid != host.pid) return false;
    return !info.parent_start_mark || !host.start_mark || *info.parent_start_mark == *host.start_mark;
}

}  // namespace

std::optional<SessionHost> session_host_among(const std::vector<AncestorProcess>& ancestors) {
    for (const AncestorProcess& ancestor : ancestors) {
        if (std::ranges::find(kGoBetweens, ancestor.name) != kGoBetweens.end()) continue;
        // The first process adopts orphans: a server whose host has gone is in no session.
        if (ancestor.pid <= 1) return std::nullopt;
        // The start mark is read along with the pid, so that a later process with the same pid can
        // be told from this host.
        return SessionHost{ancestor.pid, process_start_mark(ancestor.pid)};
    }
    return std::nullopt;
}

std::optional<SessionHost> current_session_host() {
    return session_host_among(process_ancestors());
}

std::optional<std::string> session_base_problem(std::string_view base) {
    if (auto problem = new_id_problem(base)) return problem;
    if (is_worker_id(base) || is_psyche_id(base)) {
        return "a session's base id cannot end in \"-w\" and digits or in \"-psyche\": such ids name nested perches";
    }
    return std::nullopt;
}

std::optional<std::string> find_session_agent(std::string_view base, const SessionHost& host) {
    return find_session_agent(environment_home(), base, host);
}

// Returns the lowest-numbered perch that records this host. Perches whose info.json cannot be read
// are passed over, and whether the agent is online is not checked here.
std::optional<std::string> find_session_agent(const Home& home, std::string_view base, const SessionHost& host) {
    for (const std::string& id : session_perches(home, base)) {
        const auto info = read_info_json(home.flat_perch(id));
        if (info && records_host(*info, host)) return id;
    }
    return std::nullopt;
}

// The special members are defaulted here, where FileLock is a complete type, because destroying
// the unique_ptr that holds it needs that.
SessionLock::SessionLock() = default;
SessionLock::SessionLock(SessionLock&&) noexcept = default;
SessionLock::~SessionLock() = default;

Result<SessionLock> SessionLock::take(std::chrono::milliseconds wait) {
    return take(environment_home(), wait);
}

Result<SessionLock> SessionLock::take(const Home& home, std::chrono::milliseconds wait) {
    const fs::path file = home.owlery() / ".session-lock";
    if (const std::error_code made = create_private_directories(home.owlery())) {
        return fail(ErrorCode::Storage, "cannot create " + path_display(home.owlery()) + ": " + error_text(made));
    }
    const auto deadline = std::chrono::steady_clock::now() + wait;
    for (;;) {
        // Three results: an error ends the attempt at once, an empty value means another holder
        // and leads to a retry, and a lock is moved into the SessionLock. The deadline is checked
        // after the attempt, so a wait of zero still tries once.
        auto lock = FileLock::try_lock(file);
        if (!lock) return fail(ErrorCode::Storage, "cannot lock " + path_display(file) + ": " + lock.error());
        if (*lock) {
            SessionLock taken;
            taken.lock_ = std::make_unique<FileLock>(std::move(**lock));
            return taken;
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            return fail(ErrorCode::Storage, "cannot lock " + path_display(file) + ": another session held it for " +
                                                std::to_string(wait.count() / 1000) + " s");
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

Result<std::string> choose_session_id(std::string_view base, std::string_view host_session_id) {
    return choose_session_id(environment_home(), base, host_session_id);
}

// A session the host resumes gets its former perch back, matched by the host's session id;
// otherwise the first number not online is taken. With "scout" online and "scout-2" offline, the
// result is "scout-2", even if "scout-3" is online.
Result<std::string> choose_session_id(const Home& home, std::string_view base, std::string_view host_session_id) {
    if (auto problem = session_base_problem(base)) return fail(ErrorCode::InvalidInput, std::move(*problem));
    if (!host_session_id.empty()) {
        for (const std::string& id : session_perches(home, base)) {
            const fs::path perch = home.flat_perch(id);
            const auto info = read_info_json(perch);
            // A perch still online is not handed out even when the session id matches, so a second
            // running copy of one host session gets another number.
            if (info && info->session_id == host_session_id && !agent_online(perch, info)) return id;
        }
    }
    for (int number = 1; number <= kMostSessions; ++number) {
        const std::string id = numbered_id(base, number);
        if (!agent_online(home.flat_perch(id))) return id;
    }
    return fail(ErrorCode::PerchHeld, "every id of " + std::string(base) + "'s sessions (" + std::string(base) + " to " +
                                          numbered_id(base, kMostSessions) + ") is held by a running session");
}

Result<void> mark_session_perch(const std::string& id, const SessionHost& host, std::string_view host_session_id) {
    return mark_session_perch(environment_home(), id, host, host_session_id);
}

Result<void> mark_session_perch(const Home& home, const std::string& id, const SessionHost& host,
                                std::string_view host_session_id) {
    const fs::path perch = home.flat_perch(id);
    std::error_code failed = create_private_directories(perch);
    if (failed || !directory_exists(perch)) return fail(ErrorCode::Storage, "cannot create perch " + path_display(perch));
    nlohmann::ordered_json info = nlohmann::ordered_json::object();
    info["owl_id"] = id;
    info["started"] = rfc3339_utc(home.clock());
    info["mode"] = "hooks";
    // The host's pid stands as both pid and parent_pid: no process of the perch's own is recorded,
    // and records_host matches on parent_pid.
    info["pid"] = host.pid;
    info["session_id"] = std::string(host_session_id);  // the host's, to find a resumed session by
    info["state"] = "live";
    info["parent_pid"] = host.pid;
    const fs::path cwd = fs::current_path(failed);
    info["cwd"] = failed ? nlohmann::ordered_json(nullptr) : nlohmann::ordered_json(path_display(cwd));
    if (host.start_mark) {
        info["start_mark"] = *host.start_mark;
        info["parent_start_mark"] = *host.start_mark;
    }
    // With the replace handler, bytes that are not valid UTF-8, say in the host's session id,
    // become replacement characters; the default handler would throw.
    const std::string text = info.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace) + "\n";
    if (!replace_file_content(perch / "info.json", text)) {
        return fail(ErrorCode::Storage, "cannot write " + path_display(perch / "info.json"));
    }
    // A spool that cannot be made shows again when the hooks read it; the perch is marked all the same.
    (void)pending_count(perch);
    // Created last, so the marker appears only once info.json is in place.
    if (const std::error_code made = create_empty_file(perch / "ready")) {
        return fail(ErrorCode::Storage, "cannot create " + path_display(perch / "ready"));
    }
    return {};
}

Result<PerchHold> hold_session_perch(std::string_view base, const SessionHost& host, HoldOptions options) {
    return hold_session_perch(environment_home(), base, host, std::move(options));
}

Result<PerchHold> hold_session_perch(const Home& home, std::string_view base, const SessionHost& host, HoldOptions options) {
    if (auto problem = session_base_problem(base)) return fail(ErrorCode::InvalidInput, std::move(*problem));
    // Held until the function returns, past PerchHold::hold, so that two processes starting
    // together cannot both choose the same free id.
    auto lock = SessionLock::take(home);
    if (!lock) return std::unexpected(std::move(lock.error()));
    if (const auto found = find_session_agent(home, base, host)) {
        options.id = *found;
        // Holding writes info.json anew, so the session id recorded there is carried over in the
        // options.
        if (const auto info = read_info_json(home.flat_perch(*found))) options.session_id = info->session_id;
    } else {
        // With no host session id the search for a resumed session is skipped, and the first
        // number not online is chosen.
        auto chosen = choose_session_id(home, base, "");
        if (!chosen) return std::unexpected(std::move(chosen.error()));
        options.id = std::move(*chosen);
    }
    // The host's pid and start mark are what records_host compares when a later call looks for
    // this session's perch.
    options.parent_pid = host.pid;
    options.parent_start_mark = host.start_mark;
    options.take_from_parent = true;
    return PerchHold::hold(home, options);
}

}  // namespace kiv
