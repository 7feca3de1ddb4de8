/*
 * Makes and serves loopback TCP sockets for test peers through POSIX calls, carrying each
 * descriptor in a SocketHandle. A listener goes through bound_loopback_socket, start_listening,
 * wait_for_connection and accept_connection, in that order. Nothing here closes a returned handle
 * by itself: the caller ends the listener and each accepted connection with close_socket.
 */
#include "support/loopback_socket.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <string>

namespace kiv::testing {

namespace {

int descriptor(SocketHandle socket) {
    return static_cast<int>(socket);
}

}  // namespace

SocketHandle bound_loopback_socket(Loopback loopback, std::uint16_t& port) {
    // Zeroed, so the port stays 0 and bind picks a free one; the storage is large enough for
    // either family.
    sockaddr_storage address{};
    socklen_t length = 0;
    if (loopback == Loopback::Ipv6) {
        auto* v6 = reinterpret_cast<sockaddr_in6*>(&address);
        v6->sin6_family = AF_INET6;
        v6->sin6_addr = in6addr_loopback;
        length = sizeof(sockaddr_in6);
    } else {
        auto* v4 = reinterpret_cast<sockaddr_in*>(&address);
        v4->sin_family = AF_INET;
        v4->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        length = sizeof(sockaddr_in);
    }
    const int fd = ::socket(address.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) throw std::runtime_error(std::string("cannot make a loopback socket: ") + std::strerror(errno));
    // getsockname writes the bound address over the requested one, which is how the chosen port
    // becomes known.
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        // Kept before close, which may change errno.
        const int error = errno;
        ::close(fd);
        throw std::runtime_error(std::string("cannot bind a loopback socket: ") + std::strerror(error));
    }
    port = ntohs(loopback == Loopback::Ipv6 ? reinterpret_cast<sockaddr_in6*>(&address)->sin6_port
                                            : reinterpret_cast<sockaddr_in*>(&address)->sin_port);
    return static_cast<SocketHandle>(fd);
}

void shrink_receive_buffer(SocketHandle socket) {
    int smallest = 1;
    ::setsockopt(descriptor(socket), SOL_SOCKET, SO_RCVBUF, &smallest, sizeof(smallest));
}

void start_listening(SocketHandle socket) {
    ::listen(descriptor(socket), 16);
}

bool wait_for_connection(SocketHandle socket, std::chrono::milliseconds limit) {
    pollfd entry{descriptor(socket), POLLIN, 0};
    // A listening socket polls readable once a connection is waiting. A timeout (0) and a failure
    // (-1) both give false.
    return ::poll(&entry, 1, static_cast<int>(limit.count())) > 0;
}

std::optional<SocketHandle> accept_connection(SocketHandle listener) {
    const int connection = ::accept(descriptor(listener), nullptr, nullptr);
    if (connection < 0) return std::nullopt;
    return static_cast<SocketHandle>(connection);
}

std::string read_until_closed(SocketHandle socket) {
    std::string bytes;
    char buffer[4096];
    // read gives 0 when the peer has closed and -1 on an error; either ends the loop, and the
    // bytes received so far are returned.
    for (ssize_t n; (n = ::read(descriptor(socket), buffer, sizeof(buffer))) > 0;) {
        bytes.append(buffer, static_cast<std::size_t>(n));
    }
    return bytes;
}

void close_socket(SocketHandle socket) {
    ::close(descriptor(socket));
}

}  // namespace kiv::testing
