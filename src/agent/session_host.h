#pragma once

// How a session's host is told among a process's ancestors (kiv/session.h), apart so that it can be
// tried on any chain of ancestors.

#include <optional>
#include <vector>

#include "kiv/session.h"
#include "platform/process_tree.h"

namespace kiv {

// The host among `ancestors` (the parent first): the nearest that is neither a shell nor owl.
std::optional<SessionHost> session_host_among(const std::vector<AncestorProcess>& ancestors);

}  // namespace kiv
