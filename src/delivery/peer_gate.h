#pragma once

// Who may come in through a door on loopback (a listener's port, a ring's answer perch, the bridge's
// door): the processes of this account only, as the system names the holder of the connecting socket.
// The peer's word about itself is never asked. A connection of another account is closed before a
// byte of it is read, as is one whose holder the system cannot name while it is still open. A sender
// that has closed its end already (one that waits for no acknowledgement closes at once, and the
// system then keeps no owner for its socket) may be anyone: what it sent is read, but held aside,
// never acted on. A system that cannot tell the holder of even its own connection (wine) leaves the
// door unchecked, and says so once.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>

#include "platform/net.h"
#include "platform/peer_owner.h"
#include "platform/socket_address.h"

namespace kiv {

enum class PeerVerdict {
    Admit,   // this account's (or the system cannot tell anyone's, and the gate is open)
    Hold,    // its sender had closed before it could be told: read it, keep it aside
    Refuse,  // another account's, or one the system could not name: closed unread
};

// The peer's address as it is told ("127.0.0.1:45164"), or that it cannot be read.
std::string peer_address_text(const TcpConnection& connection);

// How often the refusals of one owner are told again after the first: what came meanwhile is counted.
inline constexpr std::chrono::seconds PEER_REFUSAL_REPORT_INTERVAL{60};

class PeerGate {
public:
    using Report = std::function<void(const std::string&)>;

    // `door` names the door in what is told ("the listener of scout"); `report` is told, on the
    // caller's thread, of the first refusal of each owner, again at most once an interval with how
    // many came since, and once that the system cannot tell who connects; `checking` false admits
    // everyone (to measure what the check costs).
    PeerGate(std::string door, Report report, bool checking = true);

    // Whose connection `connection` is, and what the door does with it. Safe from several threads.
    PeerVerdict judge(const TcpConnection& connection);
    // The same for a connection known by its two ends, as a server that accepts its own sockets tells
    // them (the web page's): `ours` the address it was accepted at, `theirs` the peer's.
    PeerVerdict judge(const SocketAddress& ours, const SocketAddress& theirs);

    // The connections refused so far.
    std::uint64_t refused() const;

private:
    PeerVerdict judge_owner(const std::function<PeerOwner()>& owner_of, const std::function<std::string()>& peer);
    void tell_refusal(const std::string& owner, const std::string& peer, const std::string& why);

    const std::string door_;
    const Report report_;
    const bool checking_;

    mutable std::mutex mutex_;
    bool told_unchecked_ = false;
    std::uint64_t refused_ = 0;
    struct Told {
        std::chrono::steady_clock::time_point at;
        std::uint64_t since = 0;  // refusals not told yet
    };
    std::map<std::string, Told> told_;  // by owner: "uid 65534", "an account that cannot be told"
};

}  // namespace kiv
