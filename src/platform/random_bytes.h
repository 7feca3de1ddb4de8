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

}  // namespace kiv
