#pragma once

// Holding a perch: what makes a process an agent that others find, list and send to. The hold
// writes the files the sending side reads (the info file, the registry row, the ready marker) and
// takes them back when it is released; an agent ended without warning leaves exactly what the
// doctor repairs (a stale ready marker, a stale registry row).

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>

#include "common/info_file.h"
#include "common/socket_address.h"
#include "platform/net.h"

namespace kiv {

struct HoldOptions {
    std::string id = {};                           // a flat id: send reaches flat perches only
    AgentState state = AgentState::Listener;       // listener, live or capsule (touch: short-lived)
    SocketAddress address = loopback_port_zero();  // 127.0.0.1 with a port of the system's choice
    std::optional<std::uint32_t> parent_pid = {};  // recorded only when given
};

class PerchHold {
public:
    // Takes the perch, in this order: creates the flat perch; refuses when it is already live with
    // another process ("agent scout is already live (pid 4242)"); writes "info.json" whole (a new
    // file moved over the old); listens on the address; records the id, address and pid in the
    // registry; creates "ready". A failure on the way takes back what was done and says why.
    static std::expected<PerchHold, std::string> hold(const HoldOptions& options);

    PerchHold(PerchHold&& other) noexcept;
    PerchHold& operator=(PerchHold&&) = delete;
    PerchHold(const PerchHold&) = delete;
    PerchHold& operator=(const PerchHold&) = delete;
    ~PerchHold();  // releases

    // Removes "ready", removes the registry row while it still names this process, and stops
    // listening. "info.json" and the spool stay, so that messages sent meanwhile wait there. Safe to
    // call twice.
    void release();

    // The first half of a release: "ready" and the registry row go, so that new senders queue into
    // the spool, while connections keep being accepted from senders that looked the address up just
    // before.
    void withdraw();

    const std::string& id() const { return id_; }
    const std::filesystem::path& perch() const { return perch_; }
    // The address listened on, as the registry holds it ("127.0.0.1:43121").
    const std::string& address_text() const { return address_text_; }
    TcpListener& listener() { return *listener_; }
    // Stops accepting connections (senders then fall back to the spool) while the hold stays.
    void stop_listening() { listener_.reset(); }

private:
    PerchHold() = default;
    std::string id_;
    std::filesystem::path perch_;
    std::string address_text_;
    std::optional<TcpListener> listener_;
    bool registered_ = false;
    bool ready_ = false;
};

}  // namespace kiv
