#include "platform/dir_watch.h"

#include <windows.h>

#include <algorithm>
#include <utility>

#include "platform/error_text.h"
#include "platform/path_text.h"

namespace kiv {

std::expected<DirectoryWatch, std::string> DirectoryWatch::open(const std::filesystem::path& dir, int levels) {
    DirectoryWatch watch;
    constexpr DWORD kChanges = FILE_NOTIFY_CHANGE_FILE_NAME | FILE_NOTIFY_CHANGE_DIR_NAME |
                               FILE_NOTIFY_CHANGE_SIZE | FILE_NOTIFY_CHANGE_LAST_WRITE;
    // The system watches one directory or its whole tree: the tree stands for any depth.
    const HANDLE handle = ::FindFirstChangeNotificationW(dir.c_str(), levels > 0 ? TRUE : FALSE, kChanges);
    if (handle == INVALID_HANDLE_VALUE) {
        const DWORD code = ::GetLastError();
        return std::unexpected("cannot watch " + path_display(dir) + ": " +
                               error_text(std::error_code(static_cast<int>(code), std::system_category())));
    }
    watch.handle_ = handle;
    return watch;
}

DirectoryWatch::DirectoryWatch(DirectoryWatch&& other) noexcept : handle_(std::exchange(other.handle_, nullptr)) {}

DirectoryWatch::~DirectoryWatch() {
    if (handle_ != nullptr) ::FindCloseChangeNotification(handle_);
}

bool DirectoryWatch::wait_until(std::chrono::steady_clock::time_point deadline) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
    const DWORD wait = static_cast<DWORD>(std::clamp<long long>(left, 0, 1 << 30));
    if (::WaitForSingleObject(handle_, wait) != WAIT_OBJECT_0) return false;
    ::FindNextChangeNotification(handle_);  // armed again for the next change
    return true;
}

std::optional<std::vector<std::filesystem::path>> DirectoryWatch::take_changed() {
    return std::nullopt;  // a change notification says that something changed, never where
}

}  // namespace kiv
