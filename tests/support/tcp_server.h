#pragma once

// Real TCP peers on loopback for tests of the client side.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "support/loopback_socket.h"

namespace kiv::testing {

// A listening socket on 127.0.0.1 (or ::1) with a port of the system's choice. Depending on `mode` it accepts
// connections on a thread of its own and records every byte each one sends until it closes
// (Recording), accepts and never reads (Silent), or never accepts at all (Backlog).
class TcpServer {
public:
    enum class Mode { Recording, Silent, Backlog };
    // Throws when the loopback address cannot be bound.
    explicit TcpServer(Mode mode, Loopback loopback = Loopback::Ipv4);
    ~TcpServer();
    TcpServer(const TcpServer&) = delete;
    TcpServer& operator=(const TcpServer&) = delete;

    std::uint16_t port() const;
    // The address as an agent registers it: "127.0.0.1:port" or "[::1]:port".
    std::string address() const;

    // The bytes of each connection that has ended, in order of acceptance, after waiting up to five
    // seconds for `count` of them to end.
    std::vector<std::string> received(std::size_t count) const;

    struct State;

private:
    std::shared_ptr<State> state_;
};

// An address on loopback where nothing listens: connecting to it is refused.
std::string refusing_address();

}  // namespace kiv::testing
