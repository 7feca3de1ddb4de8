#pragma once

// The two places Linux names the owner of a TCP socket, which loopback_peer_owner asks in turn: the
// kernel's socket diagnostics over netlink, then /proc/net/tcp and /proc/net/tcp6 when netlink cannot
// answer (a kernel without the TCP diagnostics module). Apart so that tests reach the second, which a
// kernel with netlink never gets to.

#include <expected>
#include <string>

#include "platform/peer_owner.h"
#include "platform/socket_address.h"

namespace kiv {

// The owner of the socket at `their_end` whose peer is `our_end`, as peer_owner.h describes it; the
// error says why the source could not be asked (the next one may be).
std::expected<PeerOwner, std::string> peer_owner_from_netlink(const SocketAddress& our_end,
                                                              const SocketAddress& their_end);
std::expected<PeerOwner, std::string> peer_owner_from_proc_net_tcp(const SocketAddress& our_end,
                                                                   const SocketAddress& their_end);

}  // namespace kiv
