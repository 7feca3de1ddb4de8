#include "platform/random_bytes.h"

#include <windows.h>

#include <bcrypt.h>

#include <algorithm>
#include <climits>
#include <string>

namespace kiv {

std::expected<std::vector<std::uint8_t>, std::string> random_bytes(std::size_t count) {
    std::vector<std::uint8_t> bytes(count);
    for (std::size_t filled = 0; filled < count;) {
        const ULONG part = static_cast<ULONG>(std::min<std::size_t>(count - filled, ULONG_MAX));
        const NTSTATUS status = ::BCryptGenRandom(nullptr, bytes.data() + filled, part, BCRYPT_USE_SYSTEM_PREFERRED_RNG);
        if (status < 0) {
            return std::unexpected("the system's source of randomness failed (NTSTATUS " +
                                   std::to_string(static_cast<unsigned long>(status)) + ")");
        }
        filled += part;
    }
    return bytes;
}

}  // namespace kiv
