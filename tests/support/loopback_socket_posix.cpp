#include "support/loopback_socket.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>

namespace kiv::testing {

namespace {

int descriptor(SocketHandle socket) {
    return static_cast<int>(socket);
}

}  // namespace

SocketHandle bound_loopback_socket(std::uint16_t& port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof(address);
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        throw std::runtime_error("cannot bind a loopback socket");
    }
    port = ntohs(address.sin_port);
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
    for (ssize_t n; (n = ::read(descriptor(socket), buffer, sizeof(buffer))) > 0;) {
        bytes.append(buffer, static_cast<std::size_t>(n));
    }
    return bytes;
}

void close_socket(SocketHandle socket) {
    ::close(descriptor(socket));
}

}  // namespace kiv::testing
