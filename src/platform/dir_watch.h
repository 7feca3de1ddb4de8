#pragma once

// Waiting for something to change in a directory (an entry created, removed, renamed or written)
// without looking again and again: the system wakes the waiter (inotify on Linux, a change
// notification on Windows). A waiter must still look at what it waits for after each wake, and
// now and then without one: a change can come between its look and its wait, and some file
// systems tell of nothing.

#include <chrono>
#include <expected>
#include <filesystem>
#include <string>
#include <optional>
#include <vector>
#ifndef _WIN32
#include <set>
#include <unordered_map>
#endif

namespace kiv {

class DirectoryWatch {
public:
    // Watches `dir` and the directories below it down to `levels` levels (0: `dir` alone), those
    // made while the watch lasts too. On Windows, which watches one directory or a whole tree, a
    // change at any depth below `dir` wakes the wait when `levels` is above 0. The error says why
    // `dir` cannot be watched; a directory below it that cannot be is left out.
    static std::expected<DirectoryWatch, std::string> open(const std::filesystem::path& dir, int levels = 0);

    DirectoryWatch(DirectoryWatch&& other) noexcept;
    DirectoryWatch& operator=(DirectoryWatch&&) = delete;
    DirectoryWatch(const DirectoryWatch&) = delete;
    DirectoryWatch& operator=(const DirectoryWatch&) = delete;
    ~DirectoryWatch();

    // Waits until something changed in the directories since the watch was opened or last woke, or
    // until `deadline`: true when something changed.
    bool wait_until(std::chrono::steady_clock::time_point deadline);

    // The directories in which something changed since this was last asked, as the wakes told of
    // them (a removed directory as a change in the one that held it); absent where the system does
    // not say where (Windows), or when it lost count of what changed (too much at once).
    std::optional<std::vector<std::filesystem::path>> take_changed();

private:
    DirectoryWatch() = default;
#ifdef _WIN32
    void* handle_ = nullptr;
#else
    struct Watched {
        std::filesystem::path dir;
        int level;
    };
    // Adds `dir`, `level` levels below the top, and what is below it down to the last level.
    bool add(const std::filesystem::path& dir, int level);

    int fd_ = -1;
    int levels_ = 0;
    std::unordered_map<int, Watched> watched_;  // by the system's watch descriptor
    std::set<std::filesystem::path> changed_;
    bool lost_count_ = false;
#endif
};

}  // namespace kiv
