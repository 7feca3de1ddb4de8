#include "support/tcp_server.h"

#include <winsock2.h>
#include <ws2tcpip.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <thread>

namespace kiv::testing {

struct TcpServer::State {
    SOCKET listener = INVALID_SOCKET;
    std::uint16_t port = 0;
    std::mutex mutex;
    std::condition_variable ended;
    std::vector<std::string> connections;
    std::vector<SOCKET> held;  // silent connections, closed with the server
    std::thread acceptor;
    bool stopping = false;
};

namespace {

SOCKET bound_listener(std::uint16_t& port) {
    static std::once_flag started;
    std::call_once(started, [] {
        WSADATA data;
        ::WSAStartup(MAKEWORD(2, 2), &data);
    });
    const SOCKET fd = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int length = sizeof(address);
    if (fd == INVALID_SOCKET || ::bind(fd, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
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
        ::setsockopt(state_->listener, SOL_SOCKET, SO_RCVBUF, reinterpret_cast<const char*>(&smallest), sizeof(smallest));
    }
    ::listen(state_->listener, 16);
    if (mode == Mode::Backlog) return;
    state_->acceptor = std::thread([state = state_, mode] {
        for (;;) {
            fd_set readable;
            FD_ZERO(&readable);
            FD_SET(state->listener, &readable);
            timeval limit{0, 50'000};
            if (::select(0, &readable, nullptr, nullptr, &limit) <= 0) {
                std::lock_guard lock(state->mutex);
                if (state->stopping) return;
                continue;
            }
            const SOCKET connection = ::accept(state->listener, nullptr, nullptr);
            if (connection == INVALID_SOCKET) continue;
            if (mode == Mode::Silent) {
                std::lock_guard lock(state->mutex);
                state->held.push_back(connection);
                continue;
            }
            std::string bytes;
            char buffer[4096];
            for (int n; (n = ::recv(connection, buffer, sizeof(buffer), 0)) > 0;) bytes.append(buffer, static_cast<std::size_t>(n));
            ::closesocket(connection);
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
    for (const SOCKET connection : state_->held) ::closesocket(connection);
    ::closesocket(state_->listener);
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
    const SOCKET fd = bound_listener(port);
    ::closesocket(fd);  // bound but never listening, then released: connections to the port are refused
    return "127.0.0.1:" + std::to_string(port);
}

}  // namespace kiv::testing
