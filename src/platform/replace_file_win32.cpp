#include "platform/replace_file.h"

#include <windows.h>

#include <chrono>
#include <thread>

namespace kiv {
namespace {

// How long a replace waits for readers of the file it replaces: Windows refuses to replace a file
// that is open, even by a reader that shares everything, and readers (senders, list, the doctor)
// hold one for a moment only.
constexpr auto kReaderWait = std::chrono::seconds(1);

}  // namespace

std::error_code replace_file(const std::filesystem::path& from, const std::filesystem::path& to) {
    const auto deadline = std::chrono::steady_clock::now() + kReaderWait;
    for (;;) {
        if (::MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) return {};
        const DWORD error = ::GetLastError();
        const bool held_open = error == ERROR_ACCESS_DENIED || error == ERROR_SHARING_VIOLATION;
        if (!held_open || std::chrono::steady_clock::now() >= deadline) {
            return std::error_code(static_cast<int>(error), std::system_category());
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

}  // namespace kiv
