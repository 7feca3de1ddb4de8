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

// Deletes a directory with everything in it; a path that is not a directory is left alone (an
// error).
std::error_code remove_directory_tree(const std::filesystem::path& path);

// The file's whole content as bytes, or absent when it cannot be opened or read (a directory
// included).
std::optional<std::string> read_file(const std::filesystem::path& path);

// Writes the bytes to a new file beside `path` and moves it over `path`, so that readers never see a
// half-written file. Returns false when any step failed; `path` is then unchanged.
bool replace_file_content(const std::filesystem::path& path, std::string_view bytes);

}  // namespace kiv
