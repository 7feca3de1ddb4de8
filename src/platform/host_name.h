#pragma once

#include <optional>
#include <string>

namespace kiv {

// The machine's host name as the system reports it (on Windows by running the "hostname" program,
// within a time limit, its output read as UTF-8 where it is that and else in the OEM code page it is
// written in; on POSIX from gethostname), trimmed; absent when it cannot be found or is empty.
std::optional<std::string> host_name();

}  // namespace kiv
