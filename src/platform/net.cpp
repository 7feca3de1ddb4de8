/*
 * Answers questions about the two ends of a connected socket through local_address_of and
 * peer_address_of, which each platform supplies, so this code makes no system call of its own.
 */
#include "platform/net.h"

#include <utility>

namespace kiv {

std::expected<SocketAddress, std::string> TcpConnection::local_address() const {
    return local_address_of(socket_);
}

std::expected<SocketAddress, std::string> TcpConnection::peer_address() const {
    return peer_address_of(socket_);
}

// Our end is asked first, and the first failure is the one returned: a half-filled pair never
// comes back.
std::expected<SocketEnds, std::string> socket_ends(std::intptr_t socket) {
    auto ours = local_address_of(socket);
    if (!ours) return std::unexpected(std::move(ours.error()));
    auto theirs = peer_address_of(socket);
    if (!theirs) return std::unexpected(std::move(theirs.error()));
    return SocketEnds{*ours, *theirs};
}

}  // namespace kiv
