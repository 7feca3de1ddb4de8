#pragma once

// The few socket calls the test peers on loopback need, over the platform's own sockets.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

namespace kiv::testing {

// Wide enough for a POSIX descriptor and for a Windows SOCKET.
using SocketHandle = std::uintptr_t;

// Which loopback address a test peer uses: 127.0.0.1 or ::1.
enum class Loopback { Ipv4, Ipv6 };

// A TCP socket bound to the loopback address on a port of the system's choice, which is stored in
// `port`. Throws, with the system's reason, when no such socket can be made (a system may have no
// IPv6 loopback).
SocketHandle bound_loopback_socket(Loopback loopback, std::uint16_t& port);

// Asks for the smallest receive buffer the system allows, so that a writer fills it quickly.
void shrink_receive_buffer(SocketHandle socket);

void start_listening(SocketHandle socket);

// Whether a connection is waiting on the listening `socket` within `limit`.
bool wait_for_connection(SocketHandle socket, std::chrono::milliseconds limit);

std::optional<SocketHandle> accept_connection(SocketHandle listener);

// Every byte the peer sends until it closes its side (or the connection fails).
std::string read_until_closed(SocketHandle socket);

void close_socket(SocketHandle socket);

}  // namespace kiv::testing
