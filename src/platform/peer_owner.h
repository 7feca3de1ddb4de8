#pragma once

// Which account's process holds the other end of a TCP connection between two sockets of this
// machine, as the system's own table of connections says: a listener on loopback serves the account
// it runs as, and refuses the connections of the machine's other accounts. The peer's word about
// itself is never asked; only the system is.

#include <optional>
#include <string>

#include "platform/net.h"
#include "platform/socket_address.h"

namespace kiv {

enum class PeerOwnerKind {
    Us,       // the account this process runs as (its effective uid; on Windows its token's user)
    Other,    // another account of the machine
    Closed,   // its socket is held by no process any more (it has closed its end), so whose it was is
              // lost: what it sent before may be anyone's
    Unknown,  // the system could not tell: never to be taken for Us
};

struct PeerOwner {
    PeerOwnerKind kind = PeerOwnerKind::Unknown;
    std::string detail;  // who it is ("uid 65534", "S-1-5-21-…"), or why it cannot be told
};

// Whose process holds the other end of the connection from `our_end` to `their_end`: the socket
// asked about is the one whose own address is `their_end` and whose peer is `our_end`. A v4-mapped
// IPv6 address stands for its IPv4 address. A socket that no process holds any more (its process has
// closed it, or, of a listener's side, it has not been accepted yet) is Closed; an address pair that no
// socket of this machine has is Unknown.
PeerOwner loopback_peer_owner(const SocketAddress& our_end, const SocketAddress& their_end);

// The two ends of a connection as the system's tables are searched, both platforms alike: plain IPv4
// for v4-mapped addresses, because a dual-stack socket is listed with either form. Absent when the
// two are of different address families (no connection joins them).
struct EndPair {
    SocketAddress ours;
    SocketAddress theirs;
};
std::optional<EndPair> end_pair(const SocketAddress& our_end, const SocketAddress& their_end);
// The Unknown answers for two ends of different families, and for a pair no socket of the machine has.
PeerOwner mixed_families(const SocketAddress& our_end, const SocketAddress& their_end);
PeerOwner no_such_socket(const EndPair& pair);

// Whether this system can tell who holds the other end of a connection at all: a connection this
// process makes to itself is looked up once, and the answer kept for the process's life. Wine's table
// of connections names no process, for one.
struct PeerOwnerSupport {
    bool works = false;
    std::string detail;  // when it does not: why
};
const PeerOwnerSupport& peer_owner_support();

// Whose process holds the other end of a loopback connection we accepted (or made).
inline PeerOwner loopback_peer_owner(const TcpConnection& connection) {
    const auto our_end = connection.local_address();
    if (!our_end) return {PeerOwnerKind::Unknown, our_end.error()};
    const auto their_end = connection.peer_address();
    if (!their_end) return {PeerOwnerKind::Unknown, their_end.error()};
    return loopback_peer_owner(*our_end, *their_end);
}

}  // namespace kiv
