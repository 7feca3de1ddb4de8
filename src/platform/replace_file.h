#pragma once

#include <filesystem>
#include <system_error>

namespace kiv {

// Moves `from` over `to` in one step, replacing `to` if it exists, so a reader of `to` sees either
// the old file or the new one, never a mix. Both must be on the same volume.
std::error_code replace_file(const std::filesystem::path& from, const std::filesystem::path& to);

}  // namespace kiv
