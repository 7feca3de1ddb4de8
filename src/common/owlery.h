#pragma once

#include <filesystem>
#include <string_view>

#include "kiv/home.h"

namespace kiv {

// Returns the path unchanged when its metadata can be read (whatever kind of entry it is); otherwise
// creates it with every missing ancestor, raising FatalError with `failure_message` and the system's
// error when that fails.
const std::filesystem::path& ensure_dir(const std::filesystem::path& path, std::string_view failure_message);

}  // namespace kiv
