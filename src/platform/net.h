#pragma once

// TCP connections: connect within a time limit, accept on a listening socket, read and write within
// a time limit, close. Addresses are literal (see socket_address.h); no name is ever looked up.
// Sockets are never inherited by child processes.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/socket_address.h"

namespace kiv {

class TcpConnection {
public:
    TcpConnection(TcpConnection&& other) noexcept;
    TcpConnection& operator=(TcpConnection&& other) noexcept;
    TcpConnection(const TcpConnection&) = delete;
    TcpConnection& operator=(const TcpConnection&) = delete;
    ~TcpConnection();  // closes the connection

    // Writes every byte, continuing after short writes and retrying interrupted ones, until
    // `deadline`. A peer that has gone never raises SIGPIPE; it is an error like any other.
    std::expected<void, std::string> write_all(std::string_view bytes,
                                               std::chrono::steady_clock::time_point deadline);

    // Reads what has arrived, at most `buffer.size()` bytes, waiting for something until `deadline`:
    // absent when nothing came in time, 0 when the peer has closed its side. The error says why the
    // connection failed (a reset).
    std::expected<std::optional<std::size_t>, std::string> read_some(std::span<char> buffer,
                                                                     std::chrono::steady_clock::time_point deadline);

    // Closes at once with a reset, discarding what was not read, so that a peer still writing gets
    // an error instead of its bytes counting as delivered.
    void reset();

    // What the peer has done since its last bytes were read, asked without waiting.
    enum class PeerState {
        Waiting,   // nothing more: it is still there, waiting for an answer
        Closed,    // it ended its side in order
        Gone,      // it reset the connection (gave up), or the connection failed
        SentMore,  // it sent bytes beyond those read
    };
    PeerState peer_state();

    // Our end of the connection and the peer's, as the system has them (the port the system chose
    // for a connection we made, the peer's port of one we accepted). The error says why the system
    // could not tell (the connection was reset).
    std::expected<SocketAddress, std::string> local_address() const;
    std::expected<SocketAddress, std::string> peer_address() const;

private:
    friend class SocketPoll;
    friend std::expected<TcpConnection, std::string> connect_tcp(const SocketAddress&, std::chrono::milliseconds);
    friend class TcpListener;
    explicit TcpConnection(std::intptr_t socket) : socket_(socket) {}
    std::intptr_t socket_;
};

// Both ends of a connected socket that another library holds (an HTTP server's accepted socket), as
// TcpConnection's local_address and peer_address give them; the socket is only asked, never closed.
struct SocketEnds {
    SocketAddress ours;
    SocketAddress theirs;
};
std::expected<SocketEnds, std::string> socket_ends(std::intptr_t socket);

// Makes a socket about to listen hold its port alone (no other socket may bind it, which Windows
// otherwise lets another program do), and take it again at once while connections of a listener
// before it linger in TIME_WAIT (on POSIX, where that never lets two sockets listen on one port).
void hold_port_alone(std::intptr_t socket);

// Each end of a connected socket on its own, as the system has it (the platform's sources).
std::expected<SocketAddress, std::string> local_address_of(std::intptr_t socket);
std::expected<SocketAddress, std::string> peer_address_of(std::intptr_t socket);

// A listening socket on one literal address.
class TcpListener {
public:
    // Listens on `address`; port 0 lets the system choose one. The port is held exclusively: no
    // other program can listen on it as well (on Windows, SO_EXCLUSIVEADDRUSE). The error says why
    // not (the port is in use, the address is not one of this machine).
    static std::expected<TcpListener, std::string> open(const SocketAddress& address);

    TcpListener(TcpListener&& other) noexcept;
    TcpListener& operator=(TcpListener&& other) noexcept;
    TcpListener(const TcpListener&) = delete;
    TcpListener& operator=(const TcpListener&) = delete;
    ~TcpListener();  // stops listening

    // The address listened on, with the port the system chose.
    const SocketAddress& address() const { return address_; }

    // The next connection, waiting for one until `deadline`; absent when none came in time.
    std::expected<std::optional<TcpConnection>, std::string> accept(std::chrono::steady_clock::time_point deadline);

private:
    friend class SocketPoll;
    TcpListener(std::intptr_t socket, const SocketAddress& address) : socket_(socket), address_(address) {}
    std::intptr_t socket_;
    SocketAddress address_;
};

// Waits on many sockets at once until one can be read: a connection has bytes, its end or a reset
// for us; a listener has a connection to accept. Sockets are watched in the order added, and each
// wait reports them by that index.
class SocketPoll {
public:
    void clear() {
        sockets_.clear();
        ready_.clear();
    }
    std::size_t watch(const TcpListener& listener) { return add(listener.socket_); }
    std::size_t watch(const TcpConnection& connection) { return add(connection.socket_); }
    // Waits until a watched socket is ready or `deadline` passes (nothing watched: just the wait).
    std::expected<void, std::string> wait(std::chrono::steady_clock::time_point deadline);
    bool ready(std::size_t index) const { return index < ready_.size() && ready_[index]; }

private:
    std::size_t add(std::intptr_t socket) {
        sockets_.push_back(socket);
        return sockets_.size() - 1;
    }
    std::vector<std::intptr_t> sockets_;
    std::vector<bool> ready_;
};

// Connects within `timeout`; the error says why not (refused, timed out, unreachable).
std::expected<TcpConnection, std::string> connect_tcp(const SocketAddress& address, std::chrono::milliseconds timeout);

}  // namespace kiv
