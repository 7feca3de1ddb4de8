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

namespace kiv {

class DirectoryWatch {
public:
    // Watches `dir` (not what is below it). The error says why it cannot be watched.
    static std::expected<DirectoryWatch, std::string> open(const std::filesystem::path& dir);

    DirectoryWatch(DirectoryWatch&& other) noexcept;
    DirectoryWatch& operator=(DirectoryWatch&&) = delete;
    DirectoryWatch(const DirectoryWatch&) = delete;
    DirectoryWatch& operator=(const DirectoryWatch&) = delete;
    ~DirectoryWatch();

    // Waits until something changed in the directory since the watch was opened or last woke, or
    // until `deadline`: true when something changed.
    bool wait_until(std::chrono::steady_clock::time_point deadline);

private:
    DirectoryWatch() = default;
#ifdef _WIN32
    void* handle_ = nullptr;
#else
    int fd_ = -1;
#endif
};

}  // namespace kiv
