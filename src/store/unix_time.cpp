/*
 * Gives times as whole seconds since the Unix epoch, throwing for earlier ones.
 */
#include "store/unix_time.h"

#include "kiv/errors.h"

namespace kiv {

std::int64_t unix_seconds(std::chrono::system_clock::time_point time) {
    const auto since_epoch = time.time_since_epoch();
    if (since_epoch < std::chrono::system_clock::duration::zero()) throw FatalError("System clock before UNIX epoch");
    // Not negative here, so cutting towards zero rounds down: 1.9 s gives 1.
    return std::chrono::duration_cast<std::chrono::seconds>(since_epoch).count();
}

std::int64_t unix_now() {
    return unix_seconds(std::chrono::system_clock::now());
}

}  // namespace kiv
