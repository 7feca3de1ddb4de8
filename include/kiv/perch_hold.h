#pragma once

// Holding a perch, which makes a process an agent that others find, list and send to.
//
// The hold writes the files the sending side reads (the info file, the registry row, the ready
// marker) and takes them back when it is released; an agent ended without warning leaves exactly
// what the doctor repairs (a stale ready marker, a stale registry row). One process at a time holds
// a perch: the hold is a lock the system lets go of when its holder ends, however it ends.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "kiv/agent_state.h"
#include "kiv/errors.h"
#include "kiv/home.h"

namespace kiv {

class TcpListener;
class FileLock;

struct HoldOptions {
    std::string id = {};                           // a flat id: send reaches flat perches only
    AgentState state = AgentState::Listener;       // listener, live or capsule (touch: short-lived)
    std::string address = "127.0.0.1:0";           // a literal address; port 0: the system chooses
    std::optional<std::uint32_t> parent_pid = {};  // recorded only when given
    // With parent_pid: the parent's start mark, recorded beside it (a coding agent's session host).
    std::optional<std::uint64_t> parent_start_mark = {};
    // Recorded as the info file's session id instead of a new random one (a session that goes on).
    std::optional<std::string> session_id = {};
    // A perch marked live for parent_pid itself, which holds no lock (the session's own hooks marked it
    // before its MCP server started), is taken over rather than refused as another agent's.
    bool take_from_parent = false;
    std::vector<std::string> groups = {};          // the groups joined: `owl send @NAME` reaches them all
};

class PerchHold {
public:
    // Takes the perch, in this order: creates the flat perch; takes its lock (the file ".holder",
    // which then names this process), refusing when another process holds it or when the perch is
    // live with another process that holds no lock ("agent scout is already live (pid 4242)");
    // listens on the address; writes "info.json" whole (a new file moved over the old); records the
    // id, address and pid in the registry; creates "ready". A failure on the way takes back what was
    // done and says why. A perch in the touch state (a ring's, for one answer) gets no registry row:
    // its info file holds the address ("answer_address"), where our senders look for it. On Windows,
    // an id that names an existing perch in another case ("Alice" for "alice") takes that perch, under
    // its own spelling (id()).
    static Result<PerchHold> hold(const Home& home, const HoldOptions& options);
    // The same in the environment's home (environment_home).
    static Result<PerchHold> hold(const HoldOptions& options);

    PerchHold(PerchHold&& other) noexcept;
    PerchHold& operator=(PerchHold&&) = delete;
    PerchHold(const PerchHold&) = delete;
    PerchHold& operator=(const PerchHold&) = delete;
    ~PerchHold();  // releases

    // Removes "ready", removes the registry row while it still names this process, stops listening
    // and lets go of the lock. "info.json" and the spool stay, so that messages sent meanwhile wait
    // there. Safe to call twice.
    void release();

    // The first half of a release: "ready" and the registry row go, so that new senders queue into
    // the spool, while connections keep being accepted from senders that looked the address up just
    // before.
    void withdraw();

    // The home the perch is in: the listener and ring's wait work in it.
    const Home& home() const { return home_; }
    const std::string& id() const { return id_; }
    const std::filesystem::path& perch() const { return perch_; }
    // The address listened on, as the registry holds it ("127.0.0.1:43121").
    const std::string& address_text() const { return address_text_; }
    // Stops accepting connections (senders then fall back to the spool) while the hold stays.
    void stop_listening();

private:
    friend struct PerchHoldAccess;  // the listener and ring's wait, which accept on the socket
    PerchHold();
    Home home_;
    std::string id_;
    std::filesystem::path perch_;
    std::string address_text_;
    std::unique_ptr<FileLock> lock_;
    std::unique_ptr<TcpListener> listener_;
    bool registered_ = false;
    bool ready_ = false;
};

}  // namespace kiv
