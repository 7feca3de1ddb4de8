#pragma once

// The doctor: eleven checks of the whole installation in a fixed order, reported as check lines
// with their counts. With `fix`, five checks repair what they find.

#include <chrono>
#include <cstdint>

#include "kiv/home.h"
#include "kiv/outcomes.h"

namespace kiv {

// A spool warns above this many messages...
inline constexpr std::int64_t SPOOL_MAX_MESSAGES = 100;
// ...or above this total body length (characters).
inline constexpr std::int64_t SPOOL_MAX_BODY_LENGTH = 512000;

// The doctor of `home` (each git run and each probe within the home's limits).
DoctorOutcome doctor_result(const Home& home, bool fix);
// The doctor of the environment's home (environment_home).
DoctorOutcome doctor_result(bool fix);

}  // namespace kiv
