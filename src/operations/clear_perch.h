#pragma once

#include <filesystem>

namespace kiv {

// Deletes the perch's "ready", "poison", ".idle-ready" and ".has-messages" markers and the files of
// its "inbox" whose extension is exactly "msg". The info file, spool and nested perches stay.
void clear_perch(const std::filesystem::path& perch_dir);

}  // namespace kiv
