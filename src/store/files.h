#pragma once

// Whole-file reads and writes and the existence test that every part of the store shares.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

namespace kiv {

// True when the path's metadata can be read, links followed, whatever kind of entry it is.
bool path_exists(const std::filesystem::path& path);

// True when the path is a directory, links followed; false on any error.
bool directory_exists(const std::filesystem::path& path);

// Deletes a file (or a link), never a directory, even an empty one. The error says why it failed;
// a path that does not exist is no error.
std::error_code remove_file(const std::filesystem::path& path);

// Deletes a directory with everything in it, links inside removed and never followed (a link to a
// directory as `path` itself loses only the link); a path that is not a directory is left alone (an
// error). Every entry is tried once, so the call always ends; the first failure is returned.
std::error_code remove_directory_tree(const std::filesystem::path& path);

// The whole content of a regular file (links followed) as bytes, or absent when it cannot be opened
// or read, is no regular file (a directory, a FIFO, a device) or is larger than MAX_READ_FILE_SIZE.
// Every file that agents share is read this way, so no such entry can block or exhaust a command.
std::optional<std::string> read_file(const std::filesystem::path& path);

// Returns the path unchanged when its metadata can be read (whatever kind of entry it is); otherwise
// creates it with every missing ancestor, raising FatalError with `failure_message` and the system's
// error when that fails.
const std::filesystem::path& ensure_dir(const std::filesystem::path& path, std::string_view failure_message);

}  // namespace kiv
