#include "platform/random_bytes.h"

#include <sys/random.h>

#include <cerrno>
#include <system_error>

#include "platform/error_text.h"

namespace kiv {

std::expected<std::vector<std::uint8_t>, std::string> random_bytes(std::size_t count) {
    std::vector<std::uint8_t> bytes(count);
    std::size_t filled = 0;
    while (filled < count) {
        // Blocks only until the system's pool has been seeded once after boot, never after.
        const ssize_t got = ::getrandom(bytes.data() + filled, count - filled, 0);
        if (got < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(error_text(std::error_code(errno, std::generic_category())));
        }
        filled += static_cast<std::size_t>(got);
    }
    return bytes;
}

}  // namespace kiv
