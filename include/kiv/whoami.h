#pragma once

// Whoami: the calling agent's own id (from OWL) and whether its perch is live.

#include <string>

#include "kiv/errors.h"
#include "kiv/home.h"
#include "kiv/outcomes.h"

namespace kiv {

// owl_id is the value of OWL; is_live tells whether the perch of that id (flat, or nested for a
// worker or psyche id) is live. An error when OWL is unset, empty or not a single path component.
Result<WhoamiOutcome> whoami_result(const Home& home);
Result<WhoamiOutcome> whoami_result();

}  // namespace kiv
