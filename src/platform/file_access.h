#pragma once

// Reading and creating the small files that agents share (info files, records, caches, pid files,
// markers) so that whatever stands at such a name (a FIFO, a device, a link to a file elsewhere, a
// runaway size) can neither block a command, exhaust its memory nor be written through.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>

namespace kiv {

// The largest file read whole: far beyond any info file, record, session cache or pid file an agent
// writes, and small enough that a file linked to an endless source never exhausts memory.
inline constexpr std::uintmax_t MAX_READ_FILE_SIZE = std::uintmax_t{16} << 20;

// The bytes of a regular file (links followed), or absent when the entry is anything else (a
// directory, a FIFO, a device), cannot be opened or read, or holds more than `limit` bytes. Opening
// never waits: a FIFO without a writer is refused at once.
std::optional<std::string> read_regular_file(const std::filesystem::path& path,
                                             std::uintmax_t limit = MAX_READ_FILE_SIZE);

// Makes `path` a new, empty regular file. Whatever entry had that name before (a file, a link, a
// second name of a file elsewhere) is removed first and never opened, so nothing outside the
// directory is ever written. An entry that another process creates in between counts as done; a
// directory of that name is left alone (an error).
std::error_code create_empty_file(const std::filesystem::path& path);

}  // namespace kiv
