#pragma once

// The doctor: eleven checks of the whole installation in a fixed order, reported as check lines
// with their counts. With `fix`, five checks repair what they find.

#include <chrono>
#include <cstdint>

#include "kiv/outcomes.h"

namespace kiv {

// The time limit of the TCP probe of each registered agent.
inline constexpr std::chrono::milliseconds REGISTRY_PROBE_TIMEOUT{200};
// A spool warns above this many messages...
inline constexpr std::int64_t SPOOL_MAX_MESSAGES = 100;
// ...or above this total body length (characters).
inline constexpr std::int64_t SPOOL_MAX_BODY_LENGTH = 512000;

DoctorOutcome doctor_result(bool fix);

}  // namespace kiv
