/*
 * Does the loopback socket work of the test peers with Windows Sockets, where a SocketHandle is
 * the SOCKET itself. bound_loopback_socket has to come first, since it also starts Windows Sockets
 * for the process; listening, waiting, accepting and reading build on its handle. The caller
 * closes each handle with close_socket.
 */
#include "support/loopback_socket.h"

#include <winsock2.h>
#include <ws2tcpip.h>

#include <mutex>
#include <stdexcept>
#include <string>

namespace kiv::testing {

// The two types are passed for each other below without a cast, so neither may be narrower.
static_assert(sizeof(SOCKET) == sizeof(SocketHandle));

SocketHandle bound_loopback_socket(Loopback loopback, std::uint16_t& port) {
    // Started once, even when several threads make sockets, and left running until the process
    // ends, because handles outlive this call.
    static std::once_flag started;
    std::call_once(started, [] {
        WSADATA data;
        ::WSAStartup(MAKEWORD(2, 2), &data);
    });
    // The zeroed port asks bind for a free one, read back below with getsockname.
    sockaddr_storage address{};
    int length = 0;
    if (loopback == Loopback::Ipv6) {
        auto* v6 = reinterpret_cast<sockaddr_in6*>(&address);
        v6->sin6_family = AF_INET6;
        v6->sin6_addr.s6_addr[15] = 1;  // ::1
        length = sizeof(sockaddr_in6);
    } else {
        auto* v4 = reinterpret_cast<sockaddr_in*>(&address);
        v4->sin_family = AF_INET;
        v4->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        length = sizeof(sockaddr_in);
    }
    const SOCKET fd = ::socket(address.ss_family, SOCK_STREAM, IPPROTO_TCP);
    if (fd == INVALID_SOCKET) {
        throw std::runtime_error("cannot make a loopback socket: error " + std::to_string(::WSAGetLastError()));
    }
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        // Read before closesocket, which may set an error of its own.
        const int error = ::WSAGetLastError();
        ::closesocket(fd);
        throw std::runtime_error("cannot bind a loopback socket: error " + std::to_string(error));
    }
    port = ntohs(loopback == Loopback::Ipv6 ? reinterpret_cast<sockaddr_in6*>(&address)->sin6_port
                                            : reinterpret_cast<sockaddr_in*>(&address)->sin_port);
    return fd;
}

void shrink_receive_buffer(SocketHandle socket) {
    int smallest = 1;
    ::setsockopt(socket, SOL_SOCKET, SO_RCVBUF, reinterpret_cast<const char*>(&smallest), sizeof(smallest));
}

void start_listening(SocketHandle socket) {
    ::listen(socket, 16);
}

bool wait_for_connection(SocketHandle socket, std::chrono::milliseconds limit) {
    fd_set readable;
    FD_ZERO(&readable);
    FD_SET(socket, &readable);
    const long ms = static_cast<long>(limit.count());
    // Whole seconds and the rest in microseconds: 2500 ms becomes 2 s and 500000 us.
    timeval wait{ms / 1000, (ms % 1000) * 1000};
    // Windows ignores the first argument. A timeout gives 0 and a failure a negative number, so
    // both count as no connection.
    return ::select(0, &readable, nullptr, nullptr, &wait) > 0;
}

std::optional<SocketHandle> accept_connection(SocketHandle listener) {
    const SOCKET connection = ::accept(listener, nullptr, nullptr);
    if (connection == INVALID_SOCKET) return std::nullopt;
    return connection;
}

std::string read_until_closed(SocketHandle socket) {
    std::string bytes;
    char buffer[4096];
    // Ends at 0 (the peer closed) or a negative result (the connection failed), keeping what had
    // arrived.
    for (int n; (n = ::recv(socket, buffer, sizeof(buffer), 0)) > 0;) bytes.append(buffer, static_cast<std::size_t>(n));
    return bytes;
}

void close_socket(SocketHandle socket) {
    ::closesocket(socket);
}

}  // namespace kiv::testing
