#include "support/tcp_server.h"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "support/loopback_socket.h"

namespace kiv::testing {

struct TcpServer::State {
    Loopback loopback = Loopback::Ipv4;
    SocketHandle listener{};
    std::uint16_t port = 0;
    std::mutex mutex;
    std::condition_variable ended;
    std::vector<std::string> connections;
    std::vector<SocketHandle> held;  // silent connections, closed with the server
    std::thread acceptor;
    bool stopping = false;
};

TcpServer::TcpServer(Mode mode, Loopback loopback) : state_(std::make_shared<State>()) {
    state_->loopback = loopback;
    state_->listener = bound_loopback_socket(loopback, state_->port);
    if (mode == Mode::Silent || mode == Mode::Backlog) shrink_receive_buffer(state_->listener);
    start_listening(state_->listener);
    if (mode == Mode::Backlog) return;
    state_->acceptor = std::thread([state = state_, mode] {
        for (;;) {
            if (!wait_for_connection(state->listener, std::chrono::milliseconds(50))) {
                std::lock_guard lock(state->mutex);
                if (state->stopping) return;
                continue;
            }
            const std::optional<SocketHandle> connection = accept_connection(state->listener);
            if (!connection) continue;
            if (mode == Mode::Silent) {
                std::lock_guard lock(state->mutex);
                state->held.push_back(*connection);
                continue;
            }
            std::string bytes = read_until_closed(*connection);
            close_socket(*connection);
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
    for (const SocketHandle connection : state_->held) close_socket(connection);
    close_socket(state_->listener);
}

std::uint16_t TcpServer::port() const {
    return state_->port;
}

std::string TcpServer::address() const {
    return (state_->loopback == Loopback::Ipv6 ? "[::1]:" : "127.0.0.1:") + std::to_string(state_->port);
}

std::vector<std::string> TcpServer::received(std::size_t count) const {
    std::unique_lock lock(state_->mutex);
    state_->ended.wait_for(lock, std::chrono::seconds(5), [&] { return state_->connections.size() >= count; });
    return state_->connections;
}

std::string refusing_address() {
    std::uint16_t port = 0;
    const SocketHandle socket = bound_loopback_socket(Loopback::Ipv4, port);
    close_socket(socket);  // bound but never listening, then released: connections to the port are refused
    return "127.0.0.1:" + std::to_string(port);
}

}  // namespace kiv::testing
