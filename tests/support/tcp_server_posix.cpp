#include "support/tcp_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <thread>

namespace kiv::testing {

struct TcpServer::State {
    int listener = -1;
    std::uint16_t port = 0;
    std::mutex mutex;
    std::condition_variable ended;
    std::vector<std::string> connections;
    std::vector<int> held;  // silent connections, closed with the server
    std::thread acceptor;
    bool stopping = false;
};

namespace {

int bound_listener(std::uint16_t& port) {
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
    return fd;
}

}  // namespace

TcpServer::TcpServer(Mode mode) : state_(std::make_shared<State>()) {
    state_->listener = bound_listener(state_->port);
    if (mode == Mode::Silent || mode == Mode::Backlog) {
        // The smallest receive buffer the system allows, so that a writer fills it quickly.
        int smallest = 1;
        ::setsockopt(state_->listener, SOL_SOCKET, SO_RCVBUF, &smallest, sizeof(smallest));
    }
    ::listen(state_->listener, 16);
    if (mode == Mode::Backlog) return;
    state_->acceptor = std::thread([state = state_, mode] {
        for (;;) {
            pollfd entry{state->listener, POLLIN, 0};
            if (::poll(&entry, 1, 50) <= 0) {
                std::lock_guard lock(state->mutex);
                if (state->stopping) return;
                continue;
            }
            const int connection = ::accept(state->listener, nullptr, nullptr);
            if (connection < 0) continue;
            if (mode == Mode::Silent) {
                std::lock_guard lock(state->mutex);
                state->held.push_back(connection);
                continue;
            }
            std::string bytes;
            char buffer[4096];
            for (ssize_t n; (n = ::read(connection, buffer, sizeof(buffer))) > 0;) bytes.append(buffer, static_cast<std::size_t>(n));
            ::close(connection);
            std::lock_guard lock(state->mutex);
            state->connections.push_back(std::move(bytes));
            state->ended.notify_all();
        }
    });
}

TcpServer::~TcpServer() {
    {
        std::lock_guard lock(state_->mutex);
        state_->stopping = true;
    }
    if (state_->acceptor.joinable()) state_->acceptor.join();
    for (const int connection : state_->held) ::close(connection);
    ::close(state_->listener);
}

std::uint16_t TcpServer::port() const {
    return state_->port;
}

std::vector<std::string> TcpServer::received(std::size_t count) const {
    std::unique_lock lock(state_->mutex);
    state_->ended.wait_for(lock, std::chrono::seconds(5), [&] { return state_->connections.size() >= count; });
    return state_->connections;
}

std::string refusing_address() {
    std::uint16_t port = 0;
    const int fd = bound_listener(port);
    ::close(fd);  // bound but never listening, then released: connections to the port are refused
    return "127.0.0.1:" + std::to_string(port);
}

}  // namespace kiv::testing
