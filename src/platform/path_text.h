#pragma once

// Paths as UTF-8 text. Above the platform layer every text is UTF-8, while paths are native (bytes on
// POSIX, UTF-16 on Windows); these are the only crossings between the two.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace kiv {

// The path named by UTF-8 text.
std::filesystem::path path_from_utf8(std::string_view text);

// The path as UTF-8 text, or absent when it is not valid Unicode.
std::optional<std::string> path_to_utf8(const std::filesystem::path& path);

// The file name a C library expects: native bytes on POSIX, UTF-8 on Windows (where SQLite, for one,
// converts it back to UTF-16). Absent when the path cannot be written that way.
std::optional<std::string> path_for_c_library(const std::filesystem::path& path);

// The path as UTF-8 text for display: parts that are not valid Unicode become U+FFFD.
std::string path_display(const std::filesystem::path& path);

// Whether the file system stores and finds an entry under exactly this name (one path component).
// Windows drops trailing dots and spaces ("scout." opens "scout", "..." the folder itself) and sends
// the device names (CON, PRN, AUX, NUL, COM1-9, LPT1-9, also with an extension) to devices; POSIX
// keeps every name as it is.
bool name_is_kept_as_is(std::string_view name);

// The name under which the file system stores the entry at `path` (its last component). Windows finds
// names whatever their case ("Alice" opens the directory "alice") and this gives the stored "alice";
// the name given where there is no such entry, and on POSIX, whose file systems match names exactly.
std::filesystem::path stored_name(const std::filesystem::path& path);

}  // namespace kiv
