#include "platform/peer_owner.h"

namespace kiv {

std::optional<EndPair> end_pair(const SocketAddress& our_end, const SocketAddress& their_end) {
    EndPair pair{unmapped_socket_address(our_end), unmapped_socket_address(their_end)};
    if (pair.ours.is_ipv6 != pair.theirs.is_ipv6) return std::nullopt;
    return pair;
}

PeerOwner mixed_families(const SocketAddress& our_end, const SocketAddress& their_end) {
    return {PeerOwnerKind::Unknown, "no connection joins " + format_socket_address(our_end) + " and " +
                                        format_socket_address(their_end) + ": they are of different address families"};
}

PeerOwner no_such_socket(const EndPair& pair) {
    return {PeerOwnerKind::Unknown, "no socket of this machine is at " + format_socket_address(pair.theirs) +
                                        " connected to " + format_socket_address(pair.ours)};
}

}  // namespace kiv
