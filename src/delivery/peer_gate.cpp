#include "delivery/peer_gate.h"

#include <utility>

#include "platform/peer_owner.h"
#include "platform/socket_address.h"

namespace kiv {
namespace {

// Owners named one by one at most; beyond, the rest share one line (a port scanned from thousands of
// accounts must not grow the gate without bound).
constexpr std::size_t kOwnersNamed = 256;
const std::string kOtherAccounts = "other accounts";

std::string connections(std::uint64_t count) {
    return std::to_string(count) + (count == 1 ? " connection" : " connections");
}

}  // namespace

std::string peer_address_text(const TcpConnection& connection) {
    const auto peer = connection.peer_address();
    return peer ? format_socket_address(*peer) : std::string("an address that cannot be read");
}

PeerGate::PeerGate(std::string door, Report report, bool checking)
    : door_(std::move(door)), report_(std::move(report)), checking_(checking) {}

PeerVerdict PeerGate::judge(const TcpConnection& connection) {
    return judge_owner([&] { return loopback_peer_owner(connection); }, [&] { return peer_address_text(connection); });
}

PeerVerdict PeerGate::judge(const SocketAddress& ours, const SocketAddress& theirs) {
    return judge_owner([&] { return loopback_peer_owner(ours, theirs); }, [&] { return format_socket_address(theirs); });
}

PeerVerdict PeerGate::judge_owner(const std::function<PeerOwner()>& owner_of, const std::function<std::string()>& peer) {
    if (!checking_) return PeerVerdict::Admit;
    const PeerOwnerSupport& support = peer_owner_support();
    if (!support.works) {
        bool tell = false;
        {
            const std::lock_guard lock(mutex_);
            tell = !std::exchange(told_unchecked_, true);
        }
        if (tell && report_) {
            report_(door_ + " takes connections without knowing their account: this system cannot tell which "
                            "account a connection comes from (" + support.detail + ")");
        }
        return PeerVerdict::Admit;
    }
    const PeerOwner owner = owner_of();
    switch (owner.kind) {
        case PeerOwnerKind::Us:
            return PeerVerdict::Admit;
        case PeerOwnerKind::Closed:
            return PeerVerdict::Hold;
        case PeerOwnerKind::Other:
            tell_refusal(owner.detail, peer(), "it is another account's (" + owner.detail + ")");
            return PeerVerdict::Refuse;
        case PeerOwnerKind::Unknown:
            break;
    }
    tell_refusal("an account that cannot be told", peer(), "whose it is cannot be told (" + owner.detail + ")");
    return PeerVerdict::Refuse;
}

std::uint64_t PeerGate::refused() const {
    const std::lock_guard lock(mutex_);
    return refused_;
}

void PeerGate::tell_refusal(const std::string& owner, const std::string& peer, const std::string& why) {
    const auto now = std::chrono::steady_clock::now();
    std::string told;
    {
        const std::lock_guard lock(mutex_);
        ++refused_;
        const std::string& named = told_.contains(owner) || told_.size() < kOwnersNamed ? owner : kOtherAccounts;
        auto [found, first] = told_.try_emplace(named, Told{now, 0});
        if (first) {
            told = door_ + " refused a connection from " + peer + ", unread: " + why;
        } else if (now - found->second.at >= PEER_REFUSAL_REPORT_INTERVAL) {
            const std::uint64_t count = found->second.since + 1;
            found->second = Told{now, 0};
            told = door_ + " refused " + connections(count) + " of " + named + " since it last said so (the last from " +
                   peer + ")";
        } else {
            ++found->second.since;
        }
    }
    if (!told.empty() && report_) report_(told);
}

}  // namespace kiv
