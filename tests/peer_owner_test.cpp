#include "platform/peer_owner.h"

#include <gtest/gtest.h>

#include <chrono>
#include <expected>
#include <optional>
#include <string>
#include <utility>

#include "platform/net.h"
#include "platform/socket_address.h"
#include "support/case_name.h"
#include "support/child_process.h"

#ifdef _WIN32
#include <windows.h>

#include "platform/peer_owner_win32.h"
#else
#include <fcntl.h>
#include <grp.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>

#include "platform/peer_owner_posix.h"
#endif

namespace kiv {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Both ends of a connection this process made to itself, and the listener it came through.
struct PeerOwnerOwnConnection {
    TcpListener listener;
    TcpConnection connected;
    TcpConnection accepted;
};

// Listens on `listen_at`, connects to the port chosen at `connect_to` (at the listener's own address
// when absent) and accepts; the error says which step failed.
std::expected<PeerOwnerOwnConnection, std::string> peer_owner_own_connection(
    const char* listen_at, const char* connect_to = nullptr) {
    auto listener = TcpListener::open(parse_socket_address(listen_at).value());
    if (!listener) return std::unexpected(std::string("cannot listen on ") + listen_at + ": " + listener.error());
    SocketAddress target = listener->address();
    if (connect_to != nullptr) {
        target = parse_socket_address(connect_to).value();
        target.port = listener->address().port;
    }
    auto connected = connect_tcp(target, 5s);
    if (!connected) {
        return std::unexpected("cannot connect to " + format_socket_address(target) + ": " + connected.error());
    }
    auto accepted = listener->accept(Clock::now() + 5s);
    if (!accepted) return std::unexpected("cannot accept: " + accepted.error());
    if (!*accepted) return std::unexpected(std::string("the connection never came to the listener"));
    return PeerOwnerOwnConnection{std::move(*listener), std::move(*connected), std::move(**accepted)};
}

// How our own account is written in a PeerOwner's detail.
void expect_peer_owner_is_us(const PeerOwner& owner, const std::string& asked) {
    EXPECT_EQ(owner.kind, PeerOwnerKind::Us) << asked << ": " << owner.detail;
#ifdef _WIN32
    EXPECT_EQ(owner.detail.rfind("S-1-5-", 0), 0u) << asked << ": " << owner.detail;
#else
    EXPECT_EQ(owner.detail, "uid " + std::to_string(::geteuid())) << asked;
#endif
}

#ifdef _WIN32
bool peer_owner_under_wine() {
    const HMODULE ntdll = ::GetModuleHandleW(L"ntdll.dll");
    return ntdll != nullptr && ::GetProcAddress(ntdll, "wine_get_version") != nullptr;
}
#endif

// The peer of a connection of our own is ours, as far as the system can tell: wine's table of TCP
// connections names no process for any connection (its server process holds every socket), so that
// under wine the answer can only be Unknown.
void expect_own_peer(const PeerOwner& owner, const std::string& asked) {
#ifdef _WIN32
    if (peer_owner_under_wine()) {
        EXPECT_EQ(owner.kind, PeerOwnerKind::Unknown) << asked << ": " << owner.detail;
        EXPECT_NE(owner.detail.find("names no process"), std::string::npos) << asked << ": " << owner.detail;
        return;
    }
#endif
    expect_peer_owner_is_us(owner, asked);
}

// The kind a system answers for a socket of `kind`: wine keeps no row of a connection once closed.
PeerOwnerKind under_wine_closed(PeerOwnerKind kind) {
#ifdef _WIN32
    if (peer_owner_under_wine() && kind == PeerOwnerKind::Closed) return PeerOwnerKind::Unknown;
#endif
    return kind;
}

struct PeerOwnerConnectionCase {
    const char* name;
    const char* listen_at;
    const char* connect_to;   // the listener's own address when null
    const char* unavailable;  // why a system may lack this kind of connection; null: every system has it
};

class PeerOwnerOfOwnConnection : public ::testing::TestWithParam<PeerOwnerConnectionCase> {};

TEST_P(PeerOwnerOfOwnConnection, BothEndsAreOurs) {
    auto connection = peer_owner_own_connection(GetParam().listen_at, GetParam().connect_to);
    if (!connection) {
        if (GetParam().unavailable != nullptr) GTEST_SKIP() << GetParam().unavailable << ": " << connection.error();
        FAIL() << connection.error();
    }
    expect_own_peer(loopback_peer_owner(connection->accepted), "the peer of the accepted end");
    expect_own_peer(loopback_peer_owner(connection->connected), "the peer of the connecting end");
#ifndef _WIN32
    // Each of the kernel's two sources on its own, /proc's byte order and v4-mapped rows included.
    for (const TcpConnection* end : {&connection->accepted, &connection->connected}) {
        const auto ours = end->local_address();
        const auto theirs = end->peer_address();
        ASSERT_TRUE(ours && theirs);
        const auto asked = peer_owner_from_netlink(*ours, *theirs);
        ASSERT_TRUE(asked) << asked.error();
        expect_peer_owner_is_us(*asked, "netlink, for " + format_socket_address(*theirs));
        const auto read = peer_owner_from_proc_net_tcp(*ours, *theirs);
        ASSERT_TRUE(read) << read.error();
        expect_peer_owner_is_us(*read, "/proc/net, for " + format_socket_address(*theirs));
    }
#endif
}

INSTANTIATE_TEST_SUITE_P(
    Loopback, PeerOwnerOfOwnConnection,
    ::testing::Values(
        PeerOwnerConnectionCase{"Ipv4", "127.0.0.1:0", nullptr, nullptr},
        PeerOwnerConnectionCase{"Ipv6", "[::1]:0", nullptr, "this system has no IPv6 loopback"},
        // An IPv6 socket that reaches an IPv4 listener: its end is listed with v4-mapped addresses.
        PeerOwnerConnectionCase{"Ipv4PeerOnDualStackSocket", "127.0.0.1:0", "[::ffff:127.0.0.1]:0",
                                "this system's IPv6 sockets do not reach IPv4 addresses"}),
    testing::CaseName());

TEST(PeerOwner, AddressPairsWithNoPeerHeldByAProcessAreUnknownOrClosed) {
    auto listener = TcpListener::open(loopback_port_zero());
    ASSERT_TRUE(listener) << listener.error();
    auto elsewhere = TcpListener::open(loopback_port_zero());
    ASSERT_TRUE(elsewhere) << elsewhere.error();

    // A connection both ends have closed: the end that closed first lingers in TIME_WAIT, which
    // Linux lists as uid 0 and Windows as process 0, and which no process holds: whose it was is lost.
    auto ended = peer_owner_own_connection("127.0.0.1:0");
    ASSERT_TRUE(ended) << ended.error();
    const SocketAddress ended_ours = ended->accepted.local_address().value();
    const SocketAddress ended_theirs = ended->accepted.peer_address().value();
    { const TcpConnection closed_first = std::move(ended->connected); }
    { const TcpConnection closed_second = std::move(ended->accepted); }

    struct Row {
        const char* what;
        SocketAddress ours;
        SocketAddress theirs;
        std::string in_detail;
        PeerOwnerKind kind = PeerOwnerKind::Unknown;
    };
    const Row rows[] = {
        {"a listener is nobody's peer", elsewhere->address(), listener->address(),
         "no socket of this machine is at " + format_socket_address(listener->address()) + " connected to " +
             format_socket_address(elsewhere->address())},
        {"ends of two address families", listener->address(), parse_socket_address("[::1]:1").value(),
         "different address families"},
        {"a connection that has ended", ended_ours, ended_theirs, format_socket_address(ended_theirs), PeerOwnerKind::Closed},
    };
    for (const Row& row : rows) {
        const PeerOwner owner = loopback_peer_owner(row.ours, row.theirs);
        EXPECT_EQ(owner.kind, under_wine_closed(row.kind)) << row.what << ": " << owner.detail;
        EXPECT_NE(owner.detail.find(row.in_detail), std::string::npos) << row.what << ": " << owner.detail;
#ifndef _WIN32
        const auto read = peer_owner_from_proc_net_tcp(row.ours, row.theirs);
        ASSERT_TRUE(read) << row.what << ": " << read.error();
        EXPECT_EQ(read->kind, row.kind) << row.what << ": " << read->detail;
#endif
    }
}

TEST(PeerOwner, ConnectionThatWasResetIsUnknown) {
    auto connection = peer_owner_own_connection("127.0.0.1:0");
    ASSERT_TRUE(connection) << connection.error();
    connection->accepted.reset();
    const PeerOwner owner = loopback_peer_owner(connection->accepted);
    EXPECT_EQ(owner.kind, PeerOwnerKind::Unknown);
    EXPECT_EQ(owner.detail.rfind("cannot read the connection's own address: ", 0), 0u) << owner.detail;
}

#ifdef _WIN32

TEST(PeerOwner, ProcessOwnerComparesTheTokensUsers) {
    const testing::ChildProcess child(testing::sleeper_program(), {"30"});
    expect_peer_owner_is_us(process_owner(::GetCurrentProcessId()), "this process");
    expect_peer_owner_is_us(process_owner(child.pid()), "a child of this process");
    const PeerOwner none = process_owner(0);  // the idle process, which no one may open
    EXPECT_EQ(none.kind, PeerOwnerKind::Unknown);
    EXPECT_EQ(none.detail.rfind("cannot open process 0: ", 0), 0u) << none.detail;
}

#else

// The account a process without privileges runs as on Debian.
constexpr uid_t kPeerOwnerNobody = 65534;

// A child of the test that has become nobody and holds a connection to `target` until the test lets
// it go (closes its end of the pipe); the destructor lets it go and reaps it, killing it when it does
// not end within a bound.
class PeerOwnerNobodyChild {
public:
    explicit PeerOwnerNobodyChild(const SocketAddress& target) {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(target.port);
        std::memcpy(&address.sin_addr, target.bytes.data(), 4);
        int hold[2];
        if (::pipe2(hold, O_CLOEXEC) != 0) return;
        pid_ = ::fork();
        if (pid_ == 0) {
            // Only async-signal-safe calls from here on: fork() copied none of the test's threads,
            // and whatever lock one of them held stays held in this copy. (setgroups is a plain
            // system call in a process of one thread.)
            ::close(hold[1]);
            ::alarm(30);  // ends the child should the test never let it go
            if (::setgroups(0, nullptr) != 0 || ::setgid(kPeerOwnerNobody) != 0 || ::setuid(kPeerOwnerNobody) != 0) {
                ::_exit(2);
            }
            const int socket = ::socket(AF_INET, SOCK_STREAM, 0);
            if (socket < 0 || ::connect(socket, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0) {
                ::_exit(3);
            }
            char byte = 0;
            while (::read(hold[0], &byte, 1) < 0 && errno == EINTR) {
            }
            ::_exit(0);
        }
        ::close(hold[0]);
        release_ = hold[1];
    }
    ~PeerOwnerNobodyChild() {
        if (release_ >= 0) ::close(release_);
        if (pid_ <= 0) return;
        if (!testing::process_ends(static_cast<std::uint32_t>(pid_), 10s)) ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
    }
    PeerOwnerNobodyChild(const PeerOwnerNobodyChild&) = delete;
    PeerOwnerNobodyChild& operator=(const PeerOwnerNobodyChild&) = delete;

    bool started() const { return pid_ > 0; }

private:
    pid_t pid_ = -1;
    int release_ = -1;
};

TEST(PeerOwner, ConnectionFromAnotherAccountIsOther) {
    if (::geteuid() != 0) GTEST_SKIP() << "only root can start a process of another account";
    auto listener = TcpListener::open(loopback_port_zero());
    ASSERT_TRUE(listener) << listener.error();
    const PeerOwnerNobodyChild child(listener->address());
    ASSERT_TRUE(child.started()) << "cannot start the child";
    auto accepted = listener->accept(Clock::now() + 10s);
    ASSERT_TRUE(accepted && *accepted) << "the child never connected (it exits 2 when it cannot become nobody)";

    const PeerOwner owner = loopback_peer_owner(**accepted);
    EXPECT_EQ(owner.kind, PeerOwnerKind::Other) << owner.detail;
    EXPECT_EQ(owner.detail, "uid 65534");
    const SocketAddress ours = (*accepted)->local_address().value();
    const SocketAddress theirs = (*accepted)->peer_address().value();
    for (const auto& source : {peer_owner_from_netlink(ours, theirs), peer_owner_from_proc_net_tcp(ours, theirs)}) {
        ASSERT_TRUE(source) << source.error();
        EXPECT_EQ(source->kind, PeerOwnerKind::Other) << source->detail;
        EXPECT_EQ(source->detail, "uid 65534");
    }
}

#endif

}  // namespace
}  // namespace kiv
