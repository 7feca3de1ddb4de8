#pragma once

#include <optional>
#include <string>

namespace kiv {

// The machine's host name as the system reports it (on Windows by running the "hostname" program,
// on POSIX from gethostname), decoded as UTF-8 and trimmed; absent when it cannot be found or is
// empty.
std::optional<std::string> host_name();

}  // namespace kiv
