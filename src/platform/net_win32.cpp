/*
 * Carries out TCP with a time limit on Winsock sockets that are switched to non-blocking mode.
 * connect_tcp and TcpListener::open start Winsock before they create a socket; the other
 * operations rely on that having happened. Reading, writing and accepting try the call first and
 * wait in select() only on WSAEWOULDBLOCK, while SocketPoll waits on many sockets with WSAPoll.
 * Errors come from WSAGetLastError(), which has to be read before another call can replace it. A
 * socket belongs to one TcpConnection or TcpListener, with kNoSocket for none.
 */
#include "platform/net.h"

#include <winsock2.h>
#include <ws2tcpip.h>

#include <cstring>
#include <mutex>
#include <utility>

#include "platform/error_text.h"

namespace kiv {
namespace {

using Clock = std::chrono::steady_clock;

// Winsock must be started once per process before any socket call; it stays up until exit. Its
// failure is every socket call's: told once, as what it is, rather than as a socket that failed.
std::expected<void, std::string> start_winsock() {
    // call_once makes threads that arrive together wait for the one that runs the startup, and
    // then see its result. A failure is kept too: later calls return the same error without trying
    // again.
    static std::once_flag started;
    static int failure = 0;
    std::call_once(started, [] {
        WSADATA data;
        // WSAStartup returns its error code directly; WSAGetLastError() cannot be used when the
        // startup has failed.
        failure = ::WSAStartup(MAKEWORD(2, 2), &data);
    });
    if (failure != 0) return std::unexpected("cannot start Windows Sockets: " + error_text(std::error_code(failure, std::system_category())));
    return {};
}

// Winsock's codes are part of the Windows system error codes, so system_category() has the text
// for them.
std::string system_error_text(int error) {
    return error_text(std::error_code(error, std::system_category()));
}

int remaining_ms(Clock::time_point deadline) {
    // Rounded up, so that a wait does not end a fraction of a millisecond early: 0.3 ms left gives
    // 1, not 0. The cap of 1 << 30 ms (about 12.4 days) keeps the value within an int for
    // select(), WSAPoll() and Sleep().
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return left <= 0 ? 0 : static_cast<int>(std::min<long long>(left, 1 << 30));
}

// Keeps a failure apart from a timeout, so that connecting and writing can report each as what it
// is.
enum class Wait { Writable, TimedOut, Failed };

// select() rather than WSAPoll: some Windows versions never report a refused connect through WSAPoll.
// A failed connect shows in the exception set, with its reason in SO_ERROR.
Wait wait_writable(SOCKET socket, Clock::time_point deadline) {
    // Two sets, because select() overwrites each with the sockets it found ready in that respect.
    // They are built anew on each call.
    fd_set writable;
    fd_set failed;
    FD_ZERO(&writable);
    FD_ZERO(&failed);
    FD_SET(socket, &writable);
    FD_SET(socket, &failed);
    const int ms = remaining_ms(deadline);
    // Splits the milliseconds into the seconds and microseconds that timeval wants: 2500 ms
    // becomes 2 s and 500000 us.
    timeval limit{ms / 1000, (ms % 1000) * 1000};
    // Windows ignores the first argument, which on POSIX is the highest descriptor plus one.
    const int ready = ::select(0, nullptr, &writable, &failed, &limit);
    if (ready == 0) return Wait::TimedOut;
    // The exception set is checked before success is reported, so a socket marked in both sets
    // counts as failed.
    if (ready < 0 || FD_ISSET(socket, &failed)) return Wait::Failed;
    return Wait::Writable;
}

// Waits until the socket has something to read (data, the end of the stream, or a connection to
// accept); false on timeout or error.
bool wait_readable(SOCKET socket, Clock::time_point deadline) {
    fd_set readable;
    FD_ZERO(&readable);
    FD_SET(socket, &readable);
    const int ms = remaining_ms(deadline);
    timeval limit{ms / 1000, (ms % 1000) * 1000};
    // A positive result only means that a call will not have to wait. The caller repeats its
    // recv() or accept(), which gives the data, the end or the error.
    return ::select(0, &readable, nullptr, nullptr, &limit) > 0;
}

// Returns the length of the structure filled in, which connect() and bind() need along with it.
// Only the port changes byte order; the address bytes are copied as they are, 16 for IPv6 and the
// first 4 for IPv4, so SocketAddress must hold them in network order.
int to_sockaddr(const SocketAddress& address, sockaddr_storage& storage) {
    // Clears the fields not set below, such as the IPv6 scope id and flow label.
    storage = {};
    if (address.is_ipv6) {
        auto* v6 = reinterpret_cast<sockaddr_in6*>(&storage);
        v6->sin6_family = AF_INET6;
        v6->sin6_port = htons(address.port);
        std::memcpy(&v6->sin6_addr, address.bytes.data(), 16);
        return sizeof(sockaddr_in6);
    }
    auto* v4 = reinterpret_cast<sockaddr_in*>(&storage);
    v4->sin_family = AF_INET;
    v4->sin_port = htons(address.port);
    std::memcpy(&v4->sin_addr, address.bytes.data(), 4);
    return sizeof(sockaddr_in);
}

// The reverse of to_sockaddr. The IPv4 branch does not set is_ipv6 and relies on the default that
// SocketAddress gives it.
SocketAddress from_sockaddr(const sockaddr_storage& storage) {
    SocketAddress address;
    if (storage.ss_family == AF_INET6) {
        const auto* v6 = reinterpret_cast<const sockaddr_in6*>(&storage);
        address.is_ipv6 = true;
        address.port = ntohs(v6->sin6_port);
        std::memcpy(address.bytes.data(), &v6->sin6_addr, 16);
    } else {
        const auto* v4 = reinterpret_cast<const sockaddr_in*>(&storage);
        address.port = ntohs(v4->sin_port);
        std::memcpy(address.bytes.data(), &v4->sin_addr, 4);
    }
    return address;
}

// Every time limit here depends on this mode: on a blocking socket connect(), send(), recv() and
// accept() would wait as long as they liked, and the code that waits with a deadline would not be
// reached.
void set_non_blocking(SOCKET socket) {
    u_long non_blocking = 1;
    // FIONBIO's value does not fit the long that ioctlsocket takes; Winsock expects it wrapped.
    ::ioctlsocket(socket, static_cast<long>(FIONBIO), &non_blocking);
}

// INVALID_SOCKET has all bits set, which becomes -1 here. Sockets are unsigned on Windows, so the
// code compares with this one value and does not test for a negative number.
constexpr auto kNoSocket = static_cast<std::intptr_t>(INVALID_SOCKET);

}  // namespace

std::expected<TcpConnection, std::string> connect_tcp(const SocketAddress& address, std::chrono::milliseconds timeout) {
    if (auto started = start_winsock(); !started) return std::unexpected(started.error());
    // Taken after Winsock has started, so the time a first startup needs does not count against
    // the timeout.
    const Clock::time_point deadline = Clock::now() + timeout;
    sockaddr_storage storage{};
    const int length = to_sockaddr(address, storage);

    // The flag keeps the socket from child processes from the moment it exists; changing it
    // afterwards would leave a moment in which a program started by another thread inherits it.
    const SOCKET socket = ::WSASocketW(storage.ss_family, SOCK_STREAM, IPPROTO_TCP, nullptr, 0, WSA_FLAG_NO_HANDLE_INHERIT);
    if (socket == INVALID_SOCKET) return std::unexpected("cannot create socket: " + system_error_text(::WSAGetLastError()));
    TcpConnection connection(static_cast<std::intptr_t>(socket));  // closes the socket on every return below

    set_non_blocking(socket);
    if (::connect(socket, reinterpret_cast<const sockaddr*>(&storage), length) != 0) {
        const int error = ::WSAGetLastError();
        // WSAEWOULDBLOCK is the normal answer of a non-blocking connect: the attempt goes on and
        // its outcome is waited for.
        if (error != WSAEWOULDBLOCK) return std::unexpected(system_error_text(error));
        const Wait outcome = wait_writable(socket, deadline);
        if (outcome == Wait::TimedOut) return std::unexpected(std::string("connection timed out"));
        // SO_ERROR is asked before the failed outcome is reported, because it holds the reason (a
        // refused connection, for example). The general text below serves only when it names none.
        int socket_error = 0;
        int error_length = sizeof(socket_error);
        ::getsockopt(socket, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&socket_error), &error_length);
        if (socket_error != 0) return std::unexpected(system_error_text(socket_error));
        if (outcome == Wait::Failed) return std::unexpected(std::string("connection failed"));
    }
    // Moved into the result, which leaves kNoSocket in the local object, so its destructor does
    // not close the socket just handed over.
    return connection;
}

TcpConnection::TcpConnection(TcpConnection&& other) noexcept
    : socket_(std::exchange(other.socket_, kNoSocket)) {}

TcpConnection& TcpConnection::operator=(TcpConnection&& other) noexcept {
    if (this != &other) {
        // The connection held until now is closed before the other is taken over; the
        // self-assignment check keeps this from closing the socket that is to be kept.
        if (socket_ != kNoSocket) ::closesocket(static_cast<SOCKET>(socket_));
        socket_ = std::exchange(other.socket_, kNoSocket);
    }
    return *this;
}

TcpConnection::~TcpConnection() {
    if (socket_ != kNoSocket) ::closesocket(static_cast<SOCKET>(socket_));
}

// On an error or a timeout some of the bytes may already have been sent, and the result does not
// say how many. Empty input succeeds without touching the socket.
std::expected<void, std::string> TcpConnection::write_all(std::string_view bytes, Clock::time_point deadline) {
    const auto socket = static_cast<SOCKET>(socket_);
    while (!bytes.empty()) {
        // send() takes its length as an int, so a larger size would not fit. With the cap of 1
        // GiB, 3 GiB of input goes out in at least three passes.
        const int chunk = static_cast<int>(std::min<std::size_t>(bytes.size(), 1 << 30));
        const int written = ::send(socket, bytes.data(), chunk, 0);
        if (written != SOCKET_ERROR) {
            bytes.remove_prefix(static_cast<std::size_t>(written));
            continue;
        }
        const int error = ::WSAGetLastError();
        if (error == WSAEINTR) continue;
        if (error != WSAEWOULDBLOCK) return std::unexpected(system_error_text(error));
        // The deadline is looked at only here, once Winsock has no room for more. A write that it
        // keeps accepting is not cut off.
        const Wait outcome = wait_writable(socket, deadline);
        if (outcome == Wait::TimedOut) return std::unexpected(std::string("write timed out"));
        if (outcome == Wait::Failed) return std::unexpected(std::string("connection failed"));
    }
    return {};
}

// The buffer must not be empty: 0 stands for the peer having closed its side, and a receive of no
// bytes can return 0 as well.
std::expected<std::optional<std::size_t>, std::string> TcpConnection::read_some(std::span<char> buffer,
                                                                                Clock::time_point deadline) {
    const auto socket = static_cast<SOCKET>(socket_);
    for (;;) {
        // Capped because recv() takes an int. A very large buffer is then filled only in part,
        // which callers must expect of read_some anyway.
        const int chunk = static_cast<int>(std::min<std::size_t>(buffer.size(), 1 << 30));
        const int got = ::recv(socket, buffer.data(), chunk, 0);
        if (got != SOCKET_ERROR) return std::optional<std::size_t>(static_cast<std::size_t>(got));
        const int error = ::WSAGetLastError();
        if (error == WSAEINTR) continue;
        if (error != WSAEWOULDBLOCK) return std::unexpected(system_error_text(error));
        if (!wait_readable(socket, deadline)) return std::optional<std::size_t>();
    }
}

void TcpConnection::reset() {
    // A second reset, or one on a moved-from connection, does nothing. The exchange at the end
    // leaves kNoSocket behind, so the destructor does not close the same handle value again.
    if (socket_ == kNoSocket) return;
    // A zero linger time makes closesocket() send a reset instead of ending the stream in order.
    const linger abort{1, 0};
    ::setsockopt(static_cast<SOCKET>(socket_), SOL_SOCKET, SO_LINGER, reinterpret_cast<const char*>(&abort),
                 sizeof(abort));
    ::closesocket(static_cast<SOCKET>(std::exchange(socket_, kNoSocket)));
}

TcpConnection::PeerState TcpConnection::peer_state() {
    // The socket is in non-blocking mode: an empty receive queue answers at once.
    char byte = 0;
    for (;;) {
        // The byte found is taken from the stream, not just looked at, so after SentMore a later
        // read_some starts one byte further on.
        const int got = ::recv(static_cast<SOCKET>(socket_), &byte, 1, 0);
        if (got > 0) return PeerState::SentMore;
        if (got == 0) return PeerState::Closed;
        const int error = ::WSAGetLastError();
        if (error == WSAEINTR) continue;
        if (error == WSAEWOULDBLOCK) return PeerState::Waiting;
        return PeerState::Gone;
    }
}

// Does not start Winsock: whoever created the socket, here or in another library, must have done
// so already.
std::expected<SocketAddress, std::string> local_address_of(std::intptr_t socket) {
    sockaddr_storage storage{};
    int length = sizeof(storage);
    if (::getsockname(static_cast<SOCKET>(socket), reinterpret_cast<sockaddr*>(&storage), &length) != 0) {
        return std::unexpected("cannot read the connection's own address: " + system_error_text(::WSAGetLastError()));
    }
    return from_sockaddr(storage);
}

std::expected<SocketAddress, std::string> peer_address_of(std::intptr_t socket) {
    sockaddr_storage storage{};
    int length = sizeof(storage);
    if (::getpeername(static_cast<SOCKET>(socket), reinterpret_cast<sockaddr*>(&storage), &length) != 0) {
        return std::unexpected("cannot read the peer's address: " + system_error_text(::WSAGetLastError()));
    }
    return from_sockaddr(storage);
}

// Has to be called before bind(), which is when the option is taken into account.
void hold_port_alone(std::intptr_t socket) {
    // Without it another program could bind the same port and take our connections.
    const BOOL exclusive = TRUE;
    ::setsockopt(static_cast<SOCKET>(socket), SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&exclusive),
                 sizeof(exclusive));
}

std::expected<void, std::string> SocketPoll::wait(Clock::time_point deadline) {
    // Cleared before polling, so a failed wait does not leave the previous wait's answers
    // standing.
    ready_.assign(sockets_.size(), false);
    // WSAPoll refuses an empty list with an error, so the wait without sockets is done by Sleep.
    if (sockets_.empty()) {
        ::Sleep(static_cast<DWORD>(remaining_ms(deadline)));
        return {};
    }
    // WSAPoll serves reading well (its known fault concerns failed connects, which are never
    // watched here).
    std::vector<WSAPOLLFD> entries;
    entries.reserve(sockets_.size());
    // Entry i is socket i of the watch order, so the index that watch() returned also finds the
    // result.
    for (const std::intptr_t socket : sockets_) entries.push_back({static_cast<SOCKET>(socket), POLLRDNORM, 0});
    const int ready = ::WSAPoll(entries.data(), static_cast<ULONG>(entries.size()), remaining_ms(deadline));
    if (ready == SOCKET_ERROR) return std::unexpected(system_error_text(::WSAGetLastError()));
    // Any event counts, also an error or hang-up that was not asked for, since the next read or
    // accept tells what happened. After a timeout all stay false, and the wait still returns
    // without an error.
    for (std::size_t i = 0; i < entries.size(); ++i) ready_[i] = entries[i].revents != 0;
    return {};
}

std::expected<TcpListener, std::string> TcpListener::open(const SocketAddress& address) {
    if (auto started = start_winsock(); !started) return std::unexpected(started.error());
    sockaddr_storage storage{};
    const int length = to_sockaddr(address, storage);
    const SOCKET socket = ::WSASocketW(storage.ss_family, SOCK_STREAM, IPPROTO_TCP, nullptr, 0, WSA_FLAG_NO_HANDLE_INHERIT);
    if (socket == INVALID_SOCKET) return std::unexpected("cannot create socket: " + system_error_text(::WSAGetLastError()));
    TcpListener listener(static_cast<std::intptr_t>(socket), address);  // closes the socket on every return below
    hold_port_alone(static_cast<std::intptr_t>(socket));
    set_non_blocking(socket);
    // No IPV6_V6ONLY is set before this, because Windows has it on by default: "[::]" takes IPv6
    // connections only.
    if (::bind(socket, reinterpret_cast<const sockaddr*>(&storage), length) != 0 || ::listen(socket, SOMAXCONN) != 0) {
        return std::unexpected(system_error_text(::WSAGetLastError()));
    }
    // Asked back from the system because a requested port of 0 has been replaced by the one chosen
    // during bind().
    sockaddr_storage bound{};
    int bound_length = sizeof(bound);
    if (::getsockname(socket, reinterpret_cast<sockaddr*>(&bound), &bound_length) != 0) {
        return std::unexpected(system_error_text(::WSAGetLastError()));
    }
    listener.address_ = from_sockaddr(bound);
    return listener;
}

// The moved-from listener keeps its copy of the address but no socket, so destroying it does not
// stop the listening.
TcpListener::TcpListener(TcpListener&& other) noexcept
    : socket_(std::exchange(other.socket_, kNoSocket)), address_(other.address_) {}

TcpListener& TcpListener::operator=(TcpListener&& other) noexcept {
    if (this != &other) {
        if (socket_ != kNoSocket) ::closesocket(static_cast<SOCKET>(socket_));
        socket_ = std::exchange(other.socket_, kNoSocket);
        address_ = other.address_;
    }
    return *this;
}

TcpListener::~TcpListener() {
    if (socket_ != kNoSocket) ::closesocket(static_cast<SOCKET>(socket_));
}

std::expected<std::optional<TcpConnection>, std::string> TcpListener::accept(Clock::time_point deadline) {
    const auto socket = static_cast<SOCKET>(socket_);
    for (;;) {
        const SOCKET connection = ::accept(socket, nullptr, nullptr);
        if (connection != INVALID_SOCKET) {
            // An accepted socket takes over the listener's mode; reads below wait with select().
            set_non_blocking(connection);
            // A connection a started program inherited would stay open after we closed it, and its
            // sender would wait on it: one that cannot be kept from them is not taken.
            if (!::SetHandleInformation(reinterpret_cast<HANDLE>(connection), HANDLE_FLAG_INHERIT, 0)) {
                // Saved first, because closesocket() may replace the thread's last error.
                const DWORD failed = ::GetLastError();
                ::closesocket(connection);
                return std::unexpected("cannot keep an accepted connection from the programs started: " +
                                       system_error_text(static_cast<int>(failed)));
            }
            // From here the TcpConnection owns the socket; until this point each way out has to
            // close it by hand.
            return std::optional<TcpConnection>(TcpConnection(static_cast<std::intptr_t>(connection)));
        }
        const int error = ::WSAGetLastError();
        // A connection the peer abandoned before we took it is no failure of the listener.
        if (error == WSAEINTR || error == WSAECONNRESET) continue;
        if (error != WSAEWOULDBLOCK) return std::unexpected(system_error_text(error));
        // Reached only with no connection pending, so one already waiting is returned even after
        // the deadline. If another thread takes it first, accept() answers WSAEWOULDBLOCK and the
        // wait resumes with the time left.
        if (!wait_readable(socket, deadline)) return std::optional<TcpConnection>();
    }
}

}  // namespace kiv
