/*
 * Holds the parts of the peer lookup that do not depend on the platform: bringing both ends to one
 * address form, wording the Unknown answers, and testing whether the lookup works here. The test
 * connects the process to itself over loopback, accepts that connection and expects its owner to
 * be Us.
 */
#include "platform/peer_owner.h"

#include <chrono>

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

namespace {

PeerOwnerSupport look_up_own_connection() {
    using Clock = std::chrono::steady_clock;
    constexpr std::chrono::seconds kLimit{5};
    auto listener = TcpListener::open(loopback_port_zero());
    if (!listener) return {false, "cannot listen on loopback to try: " + listener.error()};
    // One thread can do both sides, because the system completes the connection in the listener's
    // queue before accept() is called. `connected` must stay open until the lookup: a closed end
    // has no owner.
    auto connected = connect_tcp(listener->address(), kLimit);
    if (!connected) return {false, "cannot connect to itself to try: " + connected.error()};
    const auto own_end = connected->local_address();
    if (!own_end) return {false, "cannot read the address of its own connection to itself: " + own_end.error()};
    // Whoever else reaches the port in the meantime is let go: another account racing in must not
    // make the answer "cannot tell", which would leave every door unchecked.
    const auto deadline = Clock::now() + kLimit;
    for (;;) {
        auto accepted = listener->accept(deadline);
        if (!accepted || !*accepted) return {false, "its own connection to itself never came to be accepted"};
        const auto peer = (*accepted)->peer_address();
        // Our own connection is known by its address and port, both sides unmapped first.
        // Strangers do not extend the deadline, which is shared by all rounds.
        if (!peer || unmapped_socket_address(*peer) != unmapped_socket_address(*own_end)) {
            (*accepted)->reset();
            continue;
        }
        const PeerOwner owner = loopback_peer_owner(**accepted);
        if (owner.kind == PeerOwnerKind::Us) return {true, {}};
        return {false, "its own connection was not found to be its own: " + owner.detail};
    }
}

}  // namespace

const PeerOwnerSupport& peer_owner_support() {
    // Initialised by the first caller, who may wait for up to both limits, while other threads
    // calling meanwhile wait for the same result.
    static const PeerOwnerSupport support = look_up_own_connection();
    return support;
}

}  // namespace kiv
