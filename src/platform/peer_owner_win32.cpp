#include "platform/peer_owner.h"

#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>

#include <iphlpapi.h>
#include <sddl.h>

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <optional>
#include <string>
#include <system_error>
#include <type_traits>
#include <utility>
#include <vector>

#include "platform/error_text.h"
#include "platform/peer_owner_win32.h"
#include "platform/win32_utf16.h"

namespace kiv {
namespace {

// The table of connections can grow between asking for its size and reading it; a few tries outlast
// a burst of new connections.
constexpr int kTableAttempts = 4;

std::string system_error_text(DWORD error) {
    return error_text(std::error_code(static_cast<int>(error), std::system_category()));
}

class ScopedHandle {
public:
    explicit ScopedHandle(HANDLE handle) : handle_(handle) {}
    ~ScopedHandle() {
        if (handle_ != nullptr) ::CloseHandle(handle_);
    }
    ScopedHandle(const ScopedHandle&) = delete;
    ScopedHandle& operator=(const ScopedHandle&) = delete;
    HANDLE get() const { return handle_; }

private:
    HANDLE handle_;
};

PeerOwner unknown(std::string detail) {
    return {PeerOwnerKind::Unknown, std::move(detail)};
}

// A table's row for the pair's socket: the process that holds it (0 when the table names none) and
// the connection's state (MIB_TCP_STATE).
struct Holder {
    DWORD pid = 0;
    DWORD state = 0;
};

// Of two rows of the pair, one that names a process: a connection just ended in TIME_WAIT (process
// 0) may stand beside a new one of the same addresses.
std::optional<Holder> named_first(const std::optional<Holder>& a, const std::optional<Holder>& b) {
    if (!a) return b;
    if (!b) return a;
    return a->pid != 0 ? a : b;
}

SocketAddress table_address(const void* bytes, bool is_ipv6, DWORD port_network_order) {
    SocketAddress address;
    address.is_ipv6 = is_ipv6;
    std::memcpy(address.bytes.data(), bytes, is_ipv6 ? 16 : 4);
    // The port is in network order, in the low 16 bits.
    address.port = ntohs(static_cast<u_short>(port_network_order & 0xffff));
    return unmapped_socket_address(address);
}

// The system's table of TCP connections of one family (AF_INET: MIB_TCPTABLE_OWNER_PID, AF_INET6:
// MIB_TCP6TABLE_OWNER_PID), listening sockets left out; the error says why it cannot be had.
std::expected<std::vector<std::max_align_t>, std::string> tcp_table(ULONG family) {
    std::vector<std::max_align_t> table;
    DWORD size = 0;
    for (int attempt = 0; attempt < kTableAttempts; ++attempt) {
        const DWORD result = ::GetExtendedTcpTable(table.empty() ? nullptr : table.data(), &size, FALSE, family,
                                                   TCP_TABLE_OWNER_PID_CONNECTIONS, 0);
        if (result == NO_ERROR) return table;
        if (result != ERROR_INSUFFICIENT_BUFFER) {
            return std::unexpected("cannot read the system's table of TCP connections: " + system_error_text(result));
        }
        table.resize((size + sizeof(std::max_align_t) - 1) / sizeof(std::max_align_t));
    }
    return std::unexpected(std::string("the system's table of TCP connections kept growing while it was read"));
}

// The pair's row in a table read by tcp_table, absent when it has none.
template <typename Table>
std::optional<Holder> holder_in(const std::vector<std::max_align_t>& storage, const EndPair& pair) {
    constexpr bool is_ipv6 = std::is_same_v<Table, MIB_TCP6TABLE_OWNER_PID>;
    std::optional<Holder> holder;
    const std::size_t bytes = storage.size() * sizeof(std::max_align_t);
    if (bytes < offsetof(Table, table)) return holder;
    const auto* table = reinterpret_cast<const Table*>(storage.data());
    const auto* rows = table->table;
    // Never more rows than the buffer holds, whatever the count says.
    const std::size_t count =
        std::min<std::size_t>(table->dwNumEntries, (bytes - offsetof(Table, table)) / sizeof(rows[0]));
    for (std::size_t i = 0; i < count; ++i) {
        const auto& row = rows[i];
        bool matches = false;
        if constexpr (is_ipv6) {
            matches = table_address(row.ucLocalAddr, is_ipv6, row.dwLocalPort) == pair.theirs &&
                      table_address(row.ucRemoteAddr, is_ipv6, row.dwRemotePort) == pair.ours;
        } else {
            matches = table_address(&row.dwLocalAddr, is_ipv6, row.dwLocalPort) == pair.theirs &&
                      table_address(&row.dwRemoteAddr, is_ipv6, row.dwRemotePort) == pair.ours;
        }
        if (matches) holder = named_first(holder, Holder{row.dwOwningPid, row.dwState});
    }
    return holder;
}

// The row of the socket at `pair.theirs` connected to `pair.ours`, absent when no table has one.
std::expected<std::optional<Holder>, std::string> find_holder(const EndPair& pair) {
    std::optional<Holder> holder;
    if (!pair.ours.is_ipv6) {
        const auto v4 = tcp_table(AF_INET);
        if (!v4) return std::unexpected(v4.error());
        holder = holder_in<MIB_TCPTABLE_OWNER_PID>(*v4, pair);
        if (holder && holder->pid != 0) return holder;
    }
    // A dual-stack IPv6 socket connected over IPv4 may be listed here, its addresses v4-mapped.
    const auto v6 = tcp_table(AF_INET6);
    if (!v6) {
        if (pair.ours.is_ipv6) return std::unexpected(v6.error());
        return holder;  // a system without IPv6 has no dual-stack socket either
    }
    return named_first(holder, holder_in<MIB_TCP6TABLE_OWNER_PID>(*v6, pair));
}

// States of a connection whose socket its process may have closed already, leaving it to no process.
bool is_closing(DWORD state) {
    switch (state) {
        case MIB_TCP_STATE_FIN_WAIT1:
        case MIB_TCP_STATE_FIN_WAIT2:
        case MIB_TCP_STATE_CLOSING:
        case MIB_TCP_STATE_LAST_ACK:
        case MIB_TCP_STATE_TIME_WAIT:
        case MIB_TCP_STATE_CLOSED:
        case MIB_TCP_STATE_DELETE_TCB:
            return true;
        default:
            return false;
    }
}

// The user a process runs as: its token's TOKEN_USER, whose SID points into the same buffer.
std::expected<std::vector<std::max_align_t>, std::string> token_user(HANDLE process) {
    HANDLE opened = nullptr;
    if (!::OpenProcessToken(process, TOKEN_QUERY, &opened)) {
        return std::unexpected("cannot open its token: " + system_error_text(::GetLastError()));
    }
    const ScopedHandle token(opened);
    DWORD size = 0;
    ::GetTokenInformation(token.get(), TokenUser, nullptr, 0, &size);  // fails, telling the size
    std::vector<std::max_align_t> user((size + sizeof(std::max_align_t) - 1) / sizeof(std::max_align_t));
    if (user.empty() || !::GetTokenInformation(token.get(), TokenUser, user.data(), size, &size)) {
        return std::unexpected("cannot read its token's user: " + system_error_text(::GetLastError()));
    }
    return user;
}

PSID sid_of(const std::vector<std::max_align_t>& user) {
    return reinterpret_cast<const TOKEN_USER*>(user.data())->User.Sid;
}

std::string sid_text(PSID sid) {
    LPWSTR text = nullptr;
    if (!::ConvertSidToStringSidW(sid, &text)) return "a SID that cannot be written out";
    std::string written = narrow_lossy(text);
    ::LocalFree(text);
    return written;
}

// The account of the process `process`, which `process_name` names in the detail of an Unknown.
PeerOwner owner_of_process(HANDLE process, const std::string& process_name) {
    const auto theirs = token_user(process);
    if (!theirs) return unknown("cannot tell the user of " + process_name + ": " + theirs.error());
    const auto ours = token_user(::GetCurrentProcess());
    if (!ours) return unknown("cannot tell the user this process runs as: " + ours.error());
    const auto kind = ::EqualSid(sid_of(*theirs), sid_of(*ours)) ? PeerOwnerKind::Us : PeerOwnerKind::Other;
    return {kind, sid_text(sid_of(*theirs))};
}

}  // namespace

PeerOwner process_owner(std::uint32_t pid) {
    const std::string process_name = "process " + std::to_string(pid);
    const ScopedHandle process(::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid));
    if (process.get() == nullptr) {
        return unknown("cannot open " + process_name + ": " + system_error_text(::GetLastError()));
    }
    return owner_of_process(process.get(), process_name);
}

PeerOwner loopback_peer_owner(const SocketAddress& our_end, const SocketAddress& their_end) {
    const auto pair = end_pair(our_end, their_end);
    if (!pair) return mixed_families(our_end, their_end);
    const std::string socket_name = "the socket at " + format_socket_address(pair->theirs);
    const auto holder = find_holder(*pair);
    if (!holder) return unknown("cannot tell who holds " + socket_name + ": " + holder.error());
    if (!*holder) return no_such_socket(*pair);
    if ((*holder)->pid == 0) {
        if (is_closing((*holder)->state)) return {PeerOwnerKind::Closed, "no process holds " + socket_name + " (it is closing)"};
        // Wine lists every connection with process 0: its sockets are held by its server process.
        return unknown("the system's table of TCP connections names no process for " + socket_name +
                       " (it gives process 0)");
    }
    const std::string process_name = "process " + std::to_string((*holder)->pid) + ", which holds " + socket_name;
    const ScopedHandle process(::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, (*holder)->pid));
    if (process.get() == nullptr) {
        const DWORD error = ::GetLastError();
        // A closed socket lingers under the id of the process that held it, which may have ended since.
        if (is_closing((*holder)->state) && error == ERROR_INVALID_PARAMETER) {
            return {PeerOwnerKind::Closed, process_name + " has ended (the socket is closing)"};
        }
        return unknown("cannot open " + process_name + ": " + system_error_text(error));
    }
    // Held open, the process keeps its id: if the table still names that id now, the process is the
    // socket's holder, not a later one given the id of a holder that had ended.
    const auto again = find_holder(*pair);
    if (!again || !*again || (*again)->pid != (*holder)->pid) return unknown(socket_name + " changed hands while it was looked up");
    return owner_of_process(process.get(), process_name);
}

}  // namespace kiv
