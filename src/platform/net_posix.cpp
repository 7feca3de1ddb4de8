#include "platform/net.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

namespace kiv {
namespace {

using Clock = std::chrono::steady_clock;

std::string system_error_text(int error) {
    return std::strerror(error);
}

// Milliseconds left until the deadline, for poll(); 0 once it has passed.
int remaining_ms(Clock::time_point deadline) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return left <= 0 ? 0 : static_cast<int>(std::min<long long>(left, 1 << 30));
}

// Waits until the socket is writable or the deadline passes; false on timeout or error.
bool wait_writable(int socket, Clock::time_point deadline) {
    for (;;) {
        pollfd entry{socket, POLLOUT, 0};
        const int ready = ::poll(&entry, 1, remaining_ms(deadline));
        if (ready > 0) return true;
        if (ready == 0) return false;
        if (errno != EINTR) return false;
    }
}

}  // namespace

std::expected<TcpConnection, std::string> connect_tcp(const SocketAddress& address, std::chrono::milliseconds timeout) {
    const Clock::time_point deadline = Clock::now() + timeout;
    sockaddr_storage storage{};
    socklen_t length = 0;
    if (address.is_ipv6) {
        auto* v6 = reinterpret_cast<sockaddr_in6*>(&storage);
        v6->sin6_family = AF_INET6;
        v6->sin6_port = htons(address.port);
        std::memcpy(&v6->sin6_addr, address.bytes.data(), 16);
        length = sizeof(sockaddr_in6);
    } else {
        auto* v4 = reinterpret_cast<sockaddr_in*>(&storage);
        v4->sin_family = AF_INET;
        v4->sin_port = htons(address.port);
        std::memcpy(&v4->sin_addr, address.bytes.data(), 4);
        length = sizeof(sockaddr_in);
    }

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

}  // namespace kiv
