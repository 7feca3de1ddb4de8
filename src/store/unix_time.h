#pragma once

#include <chrono>
#include <cstdint>

namespace kiv {

// Whole seconds since the Unix epoch, as the spool and the info file count time; FatalError "System
// clock before UNIX epoch" for an earlier time.
std::int64_t unix_now();
std::int64_t unix_seconds(std::chrono::system_clock::time_point time);

}  // namespace kiv
