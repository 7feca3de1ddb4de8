// The socket address parser on arbitrary text: an accepted address has a port, and an IPv4 address
// uses only its first four bytes.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "common/socket_address.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const auto address = kiv::parse_socket_address(text);
    if (!address) return 0;
    if (text.find(':') == std::string_view::npos) __builtin_trap();
    if (!address->is_ipv6) {
        for (std::size_t i = 4; i < address->bytes.size(); ++i) {
            if (address->bytes[i] != 0) __builtin_trap();
        }
    }
    return 0;
}
