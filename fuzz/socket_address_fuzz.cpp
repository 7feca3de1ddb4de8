// The socket address parser on arbitrary text, against the C library's inet_pton: the host part
// ("a.b.c.d", or "[ipv6]" without a zone) is accepted exactly when inet_pton accepts it, with the
// same bytes, provided the port after the last colon is 1 to 5 decimal digits up to 65535.

#include <arpa/inet.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

#include "platform/socket_address.h"

namespace {

// What the address must parse to, by inet_pton; absent when it must not parse.
std::optional<kiv::SocketAddress> expected_address(std::string_view text) {
    const std::size_t colon = text.rfind(':');
    if (colon == std::string_view::npos) return std::nullopt;
    const std::string_view port = text.substr(colon + 1);
    if (port.empty() || port.size() > 5 || !std::ranges::all_of(port, [](char c) { return c >= '0' && c <= '9'; })) {
        return std::nullopt;
    }
    const unsigned long port_value = std::stoul(std::string(port));
    if (port_value > 65535) return std::nullopt;

    std::string_view host = text.substr(0, colon);
    kiv::SocketAddress address;
    address.port = static_cast<std::uint16_t>(port_value);
    address.is_ipv6 = host.size() >= 2 && host.front() == '[' && host.back() == ']';
    if (address.is_ipv6) host = host.substr(1, host.size() - 2);
    // inet_pton reads up to a NUL; a host holding one is no address.
    if (host.find('\0') != std::string_view::npos) return std::nullopt;
    if (inet_pton(address.is_ipv6 ? AF_INET6 : AF_INET, std::string(host).c_str(), address.bytes.data()) != 1) {
        return std::nullopt;
    }
    return address;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    if (kiv::parse_socket_address(text) != expected_address(text)) __builtin_trap();
    return 0;
}
