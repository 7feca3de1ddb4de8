#include "platform/net.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>
#include <utility>

#include "platform/error_text.h"

namespace kiv {
namespace {

using Clock = std::chrono::steady_clock;

std::string system_error_text(int error) {
    // Made without strerror()'s shared buffer: other threads read and write too.
    return error_text(std::error_code(error, std::generic_category()));
}

// Milliseconds left until the deadline, for poll(); 0 once it has passed.
int remaining_ms(Clock::time_point deadline) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return left <= 0 ? 0 : static_cast<int>(std::min<long long>(left, 1 << 30));
}

// Waits until the socket can be written (`events` POLLOUT) or read (POLLIN), or the deadline
// passes; false on timeout or error.
bool wait_for(int socket, short events, Clock::time_point deadline) {
    for (;;) {
        pollfd entry{socket, events, 0};
        const int ready = ::poll(&entry, 1, remaining_ms(deadline));
        if (ready > 0) return true;
        if (ready == 0) return false;
        if (errno != EINTR) return false;
    }
}

bool wait_writable(int socket, Clock::time_point deadline) {
    return wait_for(socket, POLLOUT, deadline);
}

socklen_t to_sockaddr(const SocketAddress& address, sockaddr_storage& storage) {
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

}  // namespace

std::expected<TcpConnection, std::string> connect_tcp(const SocketAddress& address, std::chrono::milliseconds timeout) {
    const Clock::time_point deadline = Clock::now() + timeout;
    sockaddr_storage storage{};
    const socklen_t length = to_sockaddr(address, storage);

    const int fd = ::socket(storage.ss_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return std::unexpected("cannot create socket: " + system_error_text(errno));
    TcpConnection connection(fd);  // closes the socket on every return below

    if (::connect(fd, reinterpret_cast<const sockaddr*>(&storage), length) != 0) {
        if (errno != EINPROGRESS && errno != EINTR) return std::unexpected(system_error_text(errno));
        if (!wait_writable(fd, deadline)) return std::unexpected(std::string("connection timed out"));
        int error = 0;
        socklen_t error_length = sizeof(error);
        if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &error_length) != 0) error = errno;
        if (error != 0) return std::unexpected(system_error_text(error));
    }
    return connection;
}

TcpConnection::TcpConnection(TcpConnection&& other) noexcept : socket_(std::exchange(other.socket_, -1)) {}

TcpConnection& TcpConnection::operator=(TcpConnection&& other) noexcept {
    if (this != &other) {
        if (socket_ >= 0) ::close(static_cast<int>(socket_));
        socket_ = std::exchange(other.socket_, -1);
    }
    return *this;
}

TcpConnection::~TcpConnection() {
    if (socket_ >= 0) ::close(static_cast<int>(socket_));
}

std::expected<void, std::string> TcpConnection::write_all(std::string_view bytes, Clock::time_point deadline) {
    const int fd = static_cast<int>(socket_);
    while (!bytes.empty()) {
        // MSG_NOSIGNAL: a peer that has gone gives EPIPE here instead of killing the process.
        const ssize_t written = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (written >= 0) {
            bytes.remove_prefix(static_cast<std::size_t>(written));
            continue;
        }
        if (errno == EINTR) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) return std::unexpected(system_error_text(errno));
        if (!wait_writable(fd, deadline)) return std::unexpected(std::string("write timed out"));
    }
    return {};
}

std::expected<std::optional<std::size_t>, std::string> TcpConnection::read_some(std::span<char> buffer,
                                                                                Clock::time_point deadline) {
    const int fd = static_cast<int>(socket_);
    for (;;) {
        const ssize_t got = ::recv(fd, buffer.data(), buffer.size(), 0);
        if (got >= 0) return std::optional<std::size_t>(static_cast<std::size_t>(got));
        if (errno == EINTR) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) return std::unexpected(system_error_text(errno));
        if (!wait_for(fd, POLLIN, deadline)) return std::optional<std::size_t>();
    }
}

void TcpConnection::reset() {
    if (socket_ < 0) return;
    // A zero linger time makes close() send a reset instead of ending the stream in order.
    const linger abort{1, 0};
    ::setsockopt(static_cast<int>(socket_), SOL_SOCKET, SO_LINGER, &abort, sizeof(abort));
    ::close(static_cast<int>(std::exchange(socket_, -1)));
}

TcpConnection::PeerState TcpConnection::peer_state() {
    char byte = 0;
    for (;;) {
        const ssize_t got = ::recv(static_cast<int>(socket_), &byte, 1, MSG_DONTWAIT);
        if (got > 0) return PeerState::SentMore;
        if (got == 0) return PeerState::Closed;
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) return PeerState::Waiting;
        return PeerState::Gone;
    }
}

std::expected<SocketAddress, std::string> local_address_of(std::intptr_t socket) {
    sockaddr_storage storage{};
    socklen_t length = sizeof(storage);
    if (::getsockname(static_cast<int>(socket), reinterpret_cast<sockaddr*>(&storage), &length) != 0) {
        return std::unexpected("cannot read the connection's own address: " + system_error_text(errno));
    }
    return from_sockaddr(storage);
}

std::expected<SocketAddress, std::string> peer_address_of(std::intptr_t socket) {
    sockaddr_storage storage{};
    socklen_t length = sizeof(storage);
    if (::getpeername(static_cast<int>(socket), reinterpret_cast<sockaddr*>(&storage), &length) != 0) {
        return std::unexpected("cannot read the peer's address: " + system_error_text(errno));
    }
    return from_sockaddr(storage);
}

void hold_port_alone(std::intptr_t socket) {
    const int reuse = 1;
    ::setsockopt(static_cast<int>(socket), SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof(reuse));
}

std::expected<void, std::string> SocketPoll::wait(Clock::time_point deadline) {
    std::vector<pollfd> entries;
    entries.reserve(sockets_.size());
    for (const std::intptr_t socket : sockets_) entries.push_back({static_cast<int>(socket), POLLIN, 0});
    ready_.assign(sockets_.size(), false);
    for (;;) {
        const int ready = ::poll(entries.data(), entries.size(), remaining_ms(deadline));
        if (ready >= 0) break;
        if (errno != EINTR) return std::unexpected(system_error_text(errno));
    }
    // An error or hang-up is something to read too: the read tells what happened.
    for (std::size_t i = 0; i < entries.size(); ++i) ready_[i] = entries[i].revents != 0;
    return {};
}

std::expected<TcpListener, std::string> TcpListener::open(const SocketAddress& address) {
    sockaddr_storage storage{};
    const socklen_t length = to_sockaddr(address, storage);
    const int fd = ::socket(storage.ss_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return std::unexpected("cannot create socket: " + system_error_text(errno));
    TcpListener listener(fd, address);  // closes the socket on every return below
    hold_port_alone(fd);
    if (address.is_ipv6) {
        const int only = 1;  // "[::]" means IPv6 only, as on Windows
        ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &only, sizeof(only));
    }
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&storage), length) != 0 || ::listen(fd, SOMAXCONN) != 0) {
        return std::unexpected(system_error_text(errno));
    }
    sockaddr_storage bound{};
    socklen_t bound_length = sizeof(bound);
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &bound_length) != 0) {
        return std::unexpected(system_error_text(errno));
    }
    listener.address_ = from_sockaddr(bound);
    return listener;
}

TcpListener::TcpListener(TcpListener&& other) noexcept
    : socket_(std::exchange(other.socket_, -1)), address_(other.address_) {}

TcpListener& TcpListener::operator=(TcpListener&& other) noexcept {
    if (this != &other) {
        if (socket_ >= 0) ::close(static_cast<int>(socket_));
        socket_ = std::exchange(other.socket_, -1);
        address_ = other.address_;
    }
    return *this;
}

TcpListener::~TcpListener() {
    if (socket_ >= 0) ::close(static_cast<int>(socket_));
}

std::expected<std::optional<TcpConnection>, std::string> TcpListener::accept(Clock::time_point deadline) {
    const int fd = static_cast<int>(socket_);
    for (;;) {
        const int connection = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (connection >= 0) return std::optional<TcpConnection>(TcpConnection(connection));
        // A connection the peer abandoned before we took it is no failure of the listener.
        if (errno == EINTR || errno == ECONNABORTED || errno == EPROTO) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) return std::unexpected(system_error_text(errno));
        if (!wait_for(fd, POLLIN, deadline)) return std::optional<TcpConnection>();
    }
}

}  // namespace kiv
