#pragma once

// Literal socket addresses as agents register them: "a.b.c.d:port" or "[ipv6]:port". Parsing never
// looks a name up; a host name is simply not an address.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kiv {

struct SocketAddress {
    bool is_ipv6 = false;
    std::array<std::uint8_t, 16> bytes{};  // network order; an IPv4 address uses the first four
    std::uint16_t port = 0;

    friend bool operator==(const SocketAddress&, const SocketAddress&) = default;
};

// IPv4 in dotted decimal (four parts 0-255, no leading zeros) or a bracketed IPv6 address (groups,
// one "::", an optional dotted IPv4 tail; no zone), then ":" and a decimal port 0-65535.
std::optional<SocketAddress> parse_socket_address(std::string_view text);

// The address as parse_socket_address reads it: "a.b.c.d:port", or "[ipv6]:port" with lower-case
// hex groups and the longest run of zero groups written "::".
std::string format_socket_address(const SocketAddress& address);

// 127.0.0.1 port 0: where an unparsable address is probed, which never connects.
SocketAddress loopback_port_zero();

// An IPv4 address in its v4-mapped IPv6 form ("[::ffff:a.b.c.d]:port", as a dual-stack socket
// reports one) as the plain IPv4 address; any other address as it is.
SocketAddress unmapped_socket_address(const SocketAddress& address);

}  // namespace kiv
