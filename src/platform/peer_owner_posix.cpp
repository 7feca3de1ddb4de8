#include "platform/peer_owner.h"

#include <fcntl.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "platform/error_text.h"
#include "platform/peer_owner_posix.h"
#include "platform/proc_file_posix.h"
#include "platform/scoped_fd_posix.h"

namespace kiv {
namespace {

// The kernel answers a diagnostics request before send() returns; the wait only bounds a kernel
// that does not.
constexpr int kNetlinkAnswerWaitMs = 1000;

// Room for one socket's diagnostics message and the few attributes the kernel adds unasked.
constexpr std::size_t kNetlinkAnswerSize = 8192;

// Tells our request's answer from anything else that might reach the socket.
constexpr std::uint32_t kNetlinkSequence = 1;

std::string system_error_text(int error) {
    return error_text(std::error_code(error, std::generic_category()));
}

PeerOwner no_process(const EndPair& pair) {
    return {PeerOwnerKind::Closed, "no process holds the socket at " + format_socket_address(pair.theirs) +
                                        " (it is closing, or has not been accepted yet)"};
}

PeerOwner owner_of(std::uint32_t uid) {
    const auto kind = uid == ::geteuid() ? PeerOwnerKind::Us : PeerOwnerKind::Other;
    return {kind, "uid " + std::to_string(uid)};
}

std::size_t address_size(const SocketAddress& address) {
    return address.is_ipv6 ? 16 : 4;
}

SocketAddress from_diag(std::uint8_t family, const std::uint32_t (&bytes)[4], std::uint16_t port_network_order) {
    SocketAddress address;
    address.is_ipv6 = family == AF_INET6;
    std::memcpy(address.bytes.data(), bytes, address_size(address));
    address.port = ntohs(port_network_order);
    return unmapped_socket_address(address);
}

// A row of /proc/net/tcp or /proc/net/tcp6:
// "sl local_address rem_address st tx_queue:rx_queue tr:tm->when retrnsmt uid timeout inode ...".
struct ProcTcpRow {
    SocketAddress local;
    SocketAddress remote;
    std::uint32_t uid = 0;
    std::uint64_t inode = 0;  // 0: no process holds the socket (TIME_WAIT, closing, not accepted)
};

// "0100007F:1F90": the address as the kernel keeps it, printed a 32-bit word at a time in the
// machine's own byte order (one word for IPv4, four for IPv6), then the port, in hex.
std::optional<SocketAddress> parse_proc_address(std::string_view text) {
    const std::size_t colon = text.find(':');
    if (colon != 8 && colon != 32) return std::nullopt;
    SocketAddress address;
    address.is_ipv6 = colon == 32;
    for (std::size_t word = 0; word * 8 < colon; ++word) {
        const char* begin = text.data() + word * 8;
        std::uint32_t value = 0;
        const auto [end, error] = std::from_chars(begin, begin + 8, value, 16);
        if (error != std::errc() || end != begin + 8) return std::nullopt;
        // Copied as the machine holds it, the word is again the kernel's bytes in network order.
        std::memcpy(address.bytes.data() + word * 4, &value, 4);
    }
    const char* port_begin = text.data() + colon + 1;
    const char* text_end = text.data() + text.size();
    const auto [end, error] = std::from_chars(port_begin, text_end, address.port, 16);
    if (error != std::errc() || end != text_end || port_begin == text_end) return std::nullopt;
    return unmapped_socket_address(address);
}

template <typename Number>
bool parse_decimal(std::string_view text, Number& value) {
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    return error == std::errc() && end == text.data() + text.size();
}

// Absent for a line that is no socket's row (the heading).
std::optional<ProcTcpRow> parse_proc_row(std::string_view line) {
    std::array<std::string_view, 10> fields;  // up to the inode
    std::size_t count = 0;
    for (std::size_t at = 0; count < fields.size();) {
        at = line.find_first_not_of(' ', at);
        if (at == std::string_view::npos) break;
        const std::size_t end = std::min(line.find(' ', at), line.size());
        fields[count++] = line.substr(at, end - at);
        at = end;
    }
    if (count < fields.size()) return std::nullopt;
    const auto local = parse_proc_address(fields[1]);
    const auto remote = parse_proc_address(fields[2]);
    ProcTcpRow row;
    if (!local || !remote || !parse_decimal(fields[7], row.uid) || !parse_decimal(fields[9], row.inode)) {
        return std::nullopt;
    }
    row.local = *local;
    row.remote = *remote;
    return row;
}

// Of two rows of the pair, the one a process holds: a connection just ended in TIME_WAIT (no
// process, uid 0) may stand beside a new one of the same addresses.
std::optional<ProcTcpRow> held_first(const std::optional<ProcTcpRow>& a, const std::optional<ProcTcpRow>& b) {
    if (!a) return b;
    if (!b) return a;
    return a->inode != 0 ? a : b;
}

// The most of a table read: far beyond the sockets of a busy machine (some 150 bytes a socket).
constexpr std::size_t kMostProcTableBytes = std::size_t{64} << 20;

// The row of the socket at `pair.theirs` connected to `pair.ours` in one of the files, absent when
// it has none; the error says why the file could not be read.
std::expected<std::optional<ProcTcpRow>, std::string> find_proc_row(const char* path, const EndPair& pair) {
    const auto text = read_proc_file(path, kMostProcTableBytes);
    if (!text) return std::unexpected(text.error());
    std::optional<ProcTcpRow> found;
    for (std::size_t at = 0; at < text->size();) {
        const std::size_t end = std::min(text->find('\n', at), text->size());
        const auto row = parse_proc_row(std::string_view(*text).substr(at, end - at));
        if (row && row->local == pair.theirs && row->remote == pair.ours) found = held_first(found, row);
        at = end + 1;
    }
    return found;
}

}  // namespace

std::expected<PeerOwner, std::string> peer_owner_from_netlink(const SocketAddress& our_end,
                                                              const SocketAddress& their_end) {
    const auto pair = end_pair(our_end, their_end);
    if (!pair) return mixed_families(our_end, their_end);
    const ScopedFd socket(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));
    if (socket.get() < 0) {
        return std::unexpected("cannot open a socket diagnostics netlink socket: " + system_error_text(errno));
    }

    struct {
        nlmsghdr header;
        inet_diag_req_v2 request;
    } message{};
    message.header.nlmsg_len = sizeof(message);
    message.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    message.header.nlmsg_flags = NLM_F_REQUEST;  // one socket, not a dump
    message.header.nlmsg_seq = kNetlinkSequence;
    message.request.sdiag_family = pair->ours.is_ipv6 ? AF_INET6 : AF_INET;
    message.request.sdiag_protocol = IPPROTO_TCP;
    message.request.idiag_states = ~0U;  // any state: the answer's is judged below
    // Seen from the peer's socket: its own address is their end, its peer's is ours.
    message.request.id.idiag_sport = htons(pair->theirs.port);
    message.request.id.idiag_dport = htons(pair->ours.port);
    std::memcpy(message.request.id.idiag_src, pair->theirs.bytes.data(), address_size(pair->theirs));
    std::memcpy(message.request.id.idiag_dst, pair->ours.bytes.data(), address_size(pair->ours));
    message.request.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
    message.request.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;

    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;  // port 0: the kernel
    if (::sendto(socket.get(), &message, sizeof(message), 0, reinterpret_cast<const sockaddr*>(&kernel),
                 sizeof(kernel)) != static_cast<ssize_t>(sizeof(message))) {
        return std::unexpected("cannot send the socket diagnostics request: " + system_error_text(errno));
    }
    pollfd entry{socket.get(), POLLIN, 0};
    if (::poll(&entry, 1, kNetlinkAnswerWaitMs) <= 0) {
        return std::unexpected(std::string("the kernel did not answer the socket diagnostics request"));
    }
    std::array<char, kNetlinkAnswerSize> answer{};
    sockaddr_nl sender{};
    socklen_t sender_length = sizeof(sender);
    const ssize_t got = ::recvfrom(socket.get(), answer.data(), answer.size(), MSG_DONTWAIT,
                                   reinterpret_cast<sockaddr*>(&sender), &sender_length);
    if (got < 0) return std::unexpected("cannot read the socket diagnostics answer: " + system_error_text(errno));
    // Another process may write to our netlink socket too; only the kernel's word counts.
    if (sender.nl_pid != 0) return std::unexpected(std::string("the socket diagnostics answer is not the kernel's"));

    const auto length = static_cast<std::size_t>(got);
    nlmsghdr header{};
    if (length < sizeof(header)) return std::unexpected(std::string("the socket diagnostics answer is cut short"));
    std::memcpy(&header, answer.data(), sizeof(header));
    if (header.nlmsg_len > length || header.nlmsg_seq != kNetlinkSequence) {
        return std::unexpected(std::string("the socket diagnostics answer is not the one asked for"));
    }
    const char* payload = answer.data() + sizeof(header);  // sizeof(nlmsghdr) is already aligned
    const std::size_t payload_size = header.nlmsg_len - std::min<std::size_t>(header.nlmsg_len, sizeof(header));
    if (header.nlmsg_type == NLMSG_ERROR && payload_size >= sizeof(nlmsgerr)) {
        nlmsgerr failure{};
        std::memcpy(&failure, payload, sizeof(failure));
        // ENOENT also when the kernel has no TCP diagnostics at all: /proc may still tell.
        return std::unexpected("the kernel's socket diagnostics: " + system_error_text(-failure.error));
    }
    if (header.nlmsg_type != SOCK_DIAG_BY_FAMILY || payload_size < sizeof(inet_diag_msg)) {
        return std::unexpected(std::string("the socket diagnostics answer is not a socket's"));
    }
    inet_diag_msg found{};
    std::memcpy(&found, payload, sizeof(found));
    // With no connected socket of that pair the kernel answers with the one listening at their end,
    // which is nobody's peer.
    if (from_diag(found.idiag_family, found.id.idiag_src, found.id.idiag_sport) != pair->theirs ||
        from_diag(found.idiag_family, found.id.idiag_dst, found.id.idiag_dport) != pair->ours) {
        return no_such_socket(*pair);
    }
    // Sockets in TIME_WAIT and connections not yet accepted are listed with uid 0 and no inode.
    if (found.idiag_inode == 0) return no_process(*pair);
    return owner_of(found.idiag_uid);
}

std::expected<PeerOwner, std::string> peer_owner_from_proc_net_tcp(const SocketAddress& our_end,
                                                                   const SocketAddress& their_end) {
    const auto pair = end_pair(our_end, their_end);
    if (!pair) return mixed_families(our_end, their_end);
    // A dual-stack IPv6 socket connected over IPv4 is listed in tcp6, its addresses v4-mapped.
    const auto in_tcp6 = find_proc_row("/proc/net/tcp6", *pair);
    std::optional<ProcTcpRow> found;
    if (pair->ours.is_ipv6) {
        if (!in_tcp6) return std::unexpected(in_tcp6.error());
        found = *in_tcp6;
    } else {
        const auto in_tcp = find_proc_row("/proc/net/tcp", *pair);
        if (!in_tcp) return std::unexpected(in_tcp.error());
        // Without IPv6 there is no tcp6, and no dual-stack socket to look for in it.
        found = held_first(*in_tcp, in_tcp6.value_or(std::nullopt));
    }
    if (!found) return no_such_socket(*pair);
    if (found->inode == 0) return no_process(*pair);
    return owner_of(found->uid);
}

PeerOwner loopback_peer_owner(const SocketAddress& our_end, const SocketAddress& their_end) {
    const auto asked = peer_owner_from_netlink(our_end, their_end);
    if (asked) return *asked;
    const auto read = peer_owner_from_proc_net_tcp(our_end, their_end);
    if (read) return *read;
    return {PeerOwnerKind::Unknown, "cannot tell who holds the socket at " + format_socket_address(their_end) + ": " +
                                        asked.error() + "; " + read.error()};
}

}  // namespace kiv
