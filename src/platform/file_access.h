#pragma once

// Reading and creating the small files that agents share (info files, records, caches, pid files,
// markers) so that whatever stands at such a name (a FIFO, a device, a link to a file elsewhere, a
// runaway size) can neither block a command, exhaust its memory nor be written through.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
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

// Everything kiv creates in its home is its user's alone, whatever the umask: on POSIX directories
// are made 0700 and files 0600 as they are created (an entry that was there before keeps its mode);
// on Windows they inherit the ACL of the home, which under the user's profile admits only the user,
// the system and administrators.

// Makes `path` and its missing parents, each new one owner-only.
std::error_code create_private_directories(const std::filesystem::path& path);

// Makes `path` a new, empty, owner-only file when no entry has that name; an existing one is left as
// it is (a file a database library opens next, made owner-only before it is first opened). Nothing
// on Windows, where any file made there takes the home's ACL.
std::error_code create_private_file_if_missing(const std::filesystem::path& path);

// Writes `bytes` into a new owner-only file at `path`, where no entry may be yet.
std::error_code write_new_private_file(const std::filesystem::path& path, std::string_view bytes);

// Takes from an existing directory or regular file (never a link) whatever access others had (the
// group and other bits): true when its mode changed. On Windows nothing changes (its ACL is
// inherited): false.
std::expected<bool, std::error_code> make_owner_only(const std::filesystem::path& path);

// Whether other accounts may read or enter the directory or file (group or other bits on POSIX);
// false on Windows, where the ACL decides; absent when it cannot be looked at.
std::optional<bool> others_may_access(const std::filesystem::path& path);

// The size of the entry at `path` and when it was last written, in nanoseconds since 1970 to the
// system's own precision (std::filesystem gives whole seconds on Windows), looked at without opening
// it; absent when there is no entry or it cannot be looked at.
struct FileStamp {
    std::uint64_t size;
    std::int64_t written;
    bool operator==(const FileStamp&) const = default;
};
std::optional<FileStamp> file_stamp(const std::filesystem::path& path);

// Makes `path` a new, empty regular file (owner-only). Whatever entry had that name before (a file, a link, a
// second name of a file elsewhere) is removed first and never opened, so nothing outside the
// directory is ever written. An entry that another process creates in between counts as done; a
// directory of that name is left alone (an error).
std::error_code create_empty_file(const std::filesystem::path& path);

}  // namespace kiv
