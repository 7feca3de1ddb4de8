#pragma once

// A coding agent's sessions as agents. Each operation works in the Home given, or without one in the
// environment's home (environment_home). A project is set up with a base id; the first session of the
// project that runs takes the base id, the next ones "BASE-2", "BASE-3" and so on (the first one no
// running session holds). The two halves of a session (the MCP server, which the host starts, and
// the hooks, which the host runs through a shell) find their session's agent again from the host
// process they both run under: its perch records the host as its parent process.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "kiv/errors.h"
#include "kiv/perch_hold.h"

namespace kiv {

class FileLock;

// The host process of a session: its id and the mark of its start, which tells it from a later
// process given the same id.
struct SessionHost {
    std::uint32_t pid = 0;
    std::optional<std::uint64_t> start_mark;
};

// The host process of the calling process's session: among its ancestors, the nearest that is
// neither a shell nor owl itself (hosts run hooks through a shell, and a hook may run owl through
// another); absent for a process the first process adopted (its host has gone).
std::optional<SessionHost> current_session_host();

// The problem with a base id (the rule of ids, with room left for "-99"), or absent.
std::optional<std::string> session_base_problem(std::string_view base);

// The id of the session's agent: the perch among BASE and BASE-N whose info file is in the live
// state and records `host` as its parent (with the host's start mark, where the file has one).
std::optional<std::string> find_session_agent(const Home& home, std::string_view base, const SessionHost& host);
std::optional<std::string> find_session_agent(std::string_view base, const SessionHost& host);

// Held while a session finds or chooses its id, so that two sessions starting together never choose
// the same one (a lock file in the owlery, waited for up to `wait`).
class SessionLock {
public:
    static Result<SessionLock> take(const Home& home, std::chrono::milliseconds wait = std::chrono::seconds(10));
    static Result<SessionLock> take(std::chrono::milliseconds wait = std::chrono::seconds(10));
    SessionLock(SessionLock&&) noexcept;
    SessionLock& operator=(SessionLock&&) = delete;
    ~SessionLock();

private:
    SessionLock();
    std::unique_ptr<FileLock> lock_;
};

// The id a new session takes (under a SessionLock): BASE, else the first BASE-N (N from 2) whose
// perch is free: none there, or one whose agent is not online (its recorded processes have ended).
// A free one whose info file records `host_session_id` (a session the host resumed) comes first.
Result<std::string> choose_session_id(const Home& home, std::string_view base, std::string_view host_session_id);
Result<std::string> choose_session_id(std::string_view base, std::string_view host_session_id);

// Marks the perch of a session that has no MCP server (hooks only) as that session's agent: an info
// file in the live state naming the host as its process and its parent, the ready marker and the
// spool. Senders then queue into the spool (there is no address), the hooks hand the messages over,
// and once the host has ended the perch counts as offline.
Result<void> mark_session_perch(const Home& home, const std::string& id, const SessionHost& host,
                                std::string_view host_session_id);
Result<void> mark_session_perch(const std::string& id, const SessionHost& host, std::string_view host_session_id);

// For a session's MCP server: holds the session's agent, found again when the session has one (its
// hooks marked it, or an earlier server of the session held it), chosen otherwise, both under the
// session lock. `options` gives the state and groups; the id, parent and session id are the session's.
Result<PerchHold> hold_session_perch(const Home& home, std::string_view base, const SessionHost& host, HoldOptions options);
Result<PerchHold> hold_session_perch(std::string_view base, const SessionHost& host, HoldOptions options);

}  // namespace kiv
