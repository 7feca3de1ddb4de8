#pragma once

#include <filesystem>
#include <string_view>
#include <system_error>

namespace kiv {

// Moves `from` over `to` in one step, replacing `to` if it exists, so a reader of `to` sees either
// the old file or the new one, never a mix. Both must be on the same volume.
std::error_code replace_file(const std::filesystem::path& from, const std::filesystem::path& to);

// Writes the bytes to a new file beside `path` and moves it over `path`, so that readers never see a
// half-written file; the file is then owner-only (platform/file_access.h). Returns false when any
// step failed; `path` is then unchanged.
bool replace_file_content(const std::filesystem::path& path, std::string_view bytes);

}  // namespace kiv
