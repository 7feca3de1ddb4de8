#pragma once

// TCP client connections: connect within a time limit, write everything within a time limit,
// close. Addresses are literal (see socket_address.h); no name is ever looked up.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "common/socket_address.h"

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

private:
    friend std::expected<TcpConnection, std::string> connect_tcp(const SocketAddress&, std::chrono::milliseconds);
    explicit TcpConnection(std::intptr_t socket) : socket_(socket) {}
    std::intptr_t socket_;
};

// Connects within `timeout`; the error says why not (refused, timed out, unreachable).
std::expected<TcpConnection, std::string> connect_tcp(const SocketAddress& address, std::chrono::milliseconds timeout);

}  // namespace kiv
