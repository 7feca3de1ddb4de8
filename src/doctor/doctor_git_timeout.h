#pragma once

#include <chrono>

#include "kiv/doctor.h"

namespace kiv {

// The doctor with every git run of the tracked check ended after `git_timeout` instead of
// GIT_TIMEOUT: for a caller whose git may take longer than usual to start (a test under an
// emulator).
DoctorOutcome doctor_result(bool fix, std::chrono::milliseconds git_timeout);

}  // namespace kiv
