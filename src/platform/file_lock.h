#pragma once

// An exclusive lock on a file, held by one process at a time. The system lets go of it when the
// holder ends, however it ends (a kill included), so a lock can never be left stale. The file's
// content stays readable by everyone while it is locked, for the holder to say who it is.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace kiv {

class FileLock {
public:
    // Opens `file` (creating it when missing) and takes the lock without waiting: absent when
    // another process holds it. The error says why the file could not be opened. A lock counts only
    // on the file the name still names once it is taken: a file removed and made anew meanwhile is
    // opened again. `after_open` runs between the open and the lock of each try (a test's way into
    // that moment).
    static std::expected<std::optional<FileLock>, std::string> try_lock(const std::filesystem::path& file,
                                                                        const std::function<void()>& after_open = {});

    FileLock(FileLock&& other) noexcept;
    FileLock& operator=(FileLock&&) = delete;
    FileLock(const FileLock&) = delete;
    FileLock& operator=(const FileLock&) = delete;
    ~FileLock();  // lets go

    // Replaces the file's content; the error says why it could not be written.
    std::expected<void, std::string> write(std::string_view content);

private:
    explicit FileLock(std::intptr_t handle) : handle_(handle) {}
    std::intptr_t handle_;
};

}  // namespace kiv
