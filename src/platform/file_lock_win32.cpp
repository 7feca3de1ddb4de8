#include "platform/file_lock.h"

#include <windows.h>

#include <system_error>
#include <utility>

#include "platform/error_text.h"
#include "platform/path_text.h"

namespace kiv {
namespace {

// The lock covers one byte far beyond any content: a Windows lock forbids others to read the bytes
// it covers, and the content must stay readable.
constexpr DWORD kLockOffsetHigh = 0x100;

std::string last_error_text() {
    return error_text(std::error_code(static_cast<int>(::GetLastError()), std::system_category()));
}

HANDLE as_handle(std::intptr_t handle) {
    return reinterpret_cast<HANDLE>(handle);
}

// Whether `file` still names the file `held` is open on: the same volume and file index. A name
// that is gone, or being deleted, names nothing.
bool names_same_file(HANDLE held, const std::filesystem::path& file) {
    BY_HANDLE_FILE_INFORMATION held_info{};
    if (!::GetFileInformationByHandle(held, &held_info)) return false;
    const HANDLE named = ::CreateFileW(file.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                       OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (named == INVALID_HANDLE_VALUE) return false;
    BY_HANDLE_FILE_INFORMATION named_info{};
    const bool read = ::GetFileInformationByHandle(named, &named_info) != 0;
    ::CloseHandle(named);
    return read && held_info.dwVolumeSerialNumber == named_info.dwVolumeSerialNumber &&
           held_info.nFileIndexHigh == named_info.nFileIndexHigh && held_info.nFileIndexLow == named_info.nFileIndexLow;
}

}  // namespace

std::expected<std::optional<FileLock>, std::string> FileLock::try_lock(const std::filesystem::path& file,
                                                                    const std::function<void()>& after_open) {
    // A file removed and made anew while we opened it would give two holders a lock each (a name
    // is free again at once where the system deletes as POSIX does): the lock counts only on the
    // file the name still names, else the open is tried again.
    for (int attempt = 0; attempt < 8; ++attempt) {
        // Shared for reading, writing and deleting: others read who holds it, and stop may remove
        // the perch around it. The handle is not inherited by the programs this process starts.
        const HANDLE handle = ::CreateFileW(file.c_str(), GENERIC_READ | GENERIC_WRITE,
                                            FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_ALWAYS,
                                            FILE_ATTRIBUTE_NORMAL, nullptr);
        if (handle == INVALID_HANDLE_VALUE) {
            // A file being deleted refuses every open until its last handle closes.
            if (::GetLastError() == ERROR_ACCESS_DENIED && attempt + 1 < 8) {
                ::Sleep(1);
                continue;
            }
            return std::unexpected("cannot open " + path_display(file) + ": " + last_error_text());
        }
        FileLock lock(reinterpret_cast<std::intptr_t>(handle));
        if (after_open) after_open();
        OVERLAPPED where{};
        where.OffsetHigh = kLockOffsetHigh;
        if (!::LockFileEx(handle, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &where)) {
            if (::GetLastError() == ERROR_LOCK_VIOLATION) return std::optional<FileLock>();
            return std::unexpected("cannot lock " + path_display(file) + ": " + last_error_text());
        }
        if (names_same_file(handle, file)) return std::optional<FileLock>(std::move(lock));
    }
    return std::unexpected("cannot lock " + path_display(file) + ": it keeps being replaced");
}

FileLock::FileLock(FileLock&& other) noexcept
    : handle_(std::exchange(other.handle_, reinterpret_cast<std::intptr_t>(INVALID_HANDLE_VALUE))) {}

FileLock::~FileLock() {
    // Closing the handle lets go of the lock.
    if (as_handle(handle_) != INVALID_HANDLE_VALUE) ::CloseHandle(as_handle(handle_));
}

std::expected<void, std::string> FileLock::write(std::string_view content) {
    const HANDLE handle = as_handle(handle_);
    LARGE_INTEGER start{};
    if (!::SetFilePointerEx(handle, start, nullptr, FILE_BEGIN) || !::SetEndOfFile(handle)) {
        return std::unexpected(last_error_text());
    }
    while (!content.empty()) {
        DWORD written = 0;
        if (!::WriteFile(handle, content.data(), static_cast<DWORD>(content.size()), &written, nullptr)) {
            return std::unexpected(last_error_text());
        }
        content.remove_prefix(written);
    }
    return {};
}

}  // namespace kiv
