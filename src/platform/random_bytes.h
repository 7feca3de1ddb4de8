#pragma once

// Bytes from the system's own source of randomness, fit for secrets (the web page's access token):
// getrandom on Linux, BCryptGenRandom on Windows. Never a seeded generator of the library's own.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <vector>

namespace kiv {

// `count` random bytes; the error is the system's words for why it could not give them.
std::expected<std::vector<std::uint8_t>, std::string> random_bytes(std::size_t count);

// `count` random bytes as twice as many lower-case hex digits (a token, an id).
inline std::expected<std::string, std::string> random_hex(std::size_t count) {
    const auto bytes = random_bytes(count);
    if (!bytes) return std::unexpected(bytes.error());
    constexpr char kHex[] = "0123456789abcdef";
    std::string text;
    text.reserve(count * 2);
    for (const std::uint8_t byte : *bytes) {
        text += kHex[byte >> 4];
        text += kHex[byte & 0x0f];
    }
    return text;
}

}  // namespace kiv
