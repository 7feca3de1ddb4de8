#include "platform/file_access.h"

#include <windows.h>

#include <algorithm>

namespace kiv {
namespace {

class ScopedHandle {
public:
    explicit ScopedHandle(HANDLE handle) : handle_(handle) {}
    ~ScopedHandle() {
        if (handle_ != INVALID_HANDLE_VALUE) ::CloseHandle(handle_);
    }
    ScopedHandle(const ScopedHandle&) = delete;
    ScopedHandle& operator=(const ScopedHandle&) = delete;
    HANDLE get() const { return handle_; }

private:
    HANDLE handle_;
};

// Read in pieces of this size: most shared files fit in one.
constexpr DWORD kReadChunk = 16 * 1024;

std::error_code last_error() {
    return std::error_code(static_cast<int>(::GetLastError()), std::system_category());
}

}  // namespace

std::optional<std::string> read_regular_file(const std::filesystem::path& path, std::uintmax_t limit) {
    // Sharing everything: agents rewrite and rename their files while we read. A directory cannot be
    // opened this way (that needs backup semantics), and the type test refuses pipes and devices.
    const ScopedHandle file(::CreateFileW(path.c_str(), GENERIC_READ,
                                          FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                          OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (file.get() == INVALID_HANDLE_VALUE || ::GetFileType(file.get()) != FILE_TYPE_DISK) return std::nullopt;
    LARGE_INTEGER size{};
    if (!::GetFileSizeEx(file.get(), &size) || size.QuadPart < 0 ||
        static_cast<std::uintmax_t>(size.QuadPart) > limit) {
        return std::nullopt;
    }

    std::string content;
    content.reserve(static_cast<std::size_t>(size.QuadPart));
    char buffer[kReadChunk];
    for (;;) {
        DWORD got = 0;
        if (!::ReadFile(file.get(), buffer, sizeof(buffer), &got, nullptr)) return std::nullopt;
        if (got == 0) break;
        content.append(buffer, got);
        // The file may grow while it is read; the limit holds for what is read, not for its size.
        if (content.size() > limit) return std::nullopt;
        // A regular file gives fewer bytes than asked only at its end: no further read to learn it.
        if (got < sizeof(buffer)) break;
    }
    return content;
}

std::error_code create_empty_file(const std::filesystem::path& path) {
    // Removes a file or a link itself (never its target). What cannot be removed (a directory, a file
    // another process holds) is found again below.
    (void)::DeleteFileW(path.c_str());
    // CREATE_NEW never opens an existing entry, and FILE_FLAG_OPEN_REPARSE_POINT keeps even a link
    // that appears meanwhile from being followed.
    const ScopedHandle file(::CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                                          FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
    if (file.get() != INVALID_HANDLE_VALUE) return {};
    const std::error_code error = last_error();
    if (error.value() == ERROR_FILE_EXISTS || error.value() == ERROR_ALREADY_EXISTS) {
        const DWORD attributes = ::GetFileAttributesW(path.c_str());
        if (attributes != INVALID_FILE_ATTRIBUTES && !(attributes & FILE_ATTRIBUTE_DIRECTORY)) return {};
    }
    return error;
}

std::error_code create_private_directories(const std::filesystem::path& path) {
    // The ACL is inherited from the home, as a new directory of the user's profile inherits it.
    std::error_code error;
    std::filesystem::create_directories(path, error);
    return error;
}

std::error_code create_private_file_if_missing(const std::filesystem::path&) {
    // Whoever makes the file there, it takes the ACL of the home: nothing to make beforehand.
    return {};
}

std::error_code write_new_private_file(const std::filesystem::path& path, std::string_view bytes) {
    const ScopedHandle file(::CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                                          FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
    if (file.get() == INVALID_HANDLE_VALUE) return last_error();
    while (!bytes.empty()) {
        const DWORD piece = static_cast<DWORD>(std::min<std::size_t>(bytes.size(), 1u << 30));
        DWORD written = 0;
        if (!::WriteFile(file.get(), bytes.data(), piece, &written, nullptr)) return last_error();
        bytes.remove_prefix(written);
    }
    return {};
}

std::expected<bool, std::error_code> make_owner_only(const std::filesystem::path&) {
    return false;
}

std::optional<bool> others_may_access(const std::filesystem::path&) {
    return false;
}

std::optional<FileStamp> file_stamp(const std::filesystem::path& path) {
    WIN32_FILE_ATTRIBUTE_DATA data{};
    if (!::GetFileAttributesExW(path.c_str(), GetFileExInfoStandard, &data)) return std::nullopt;
    // A FILETIME counts 100 ns from 1601.
    constexpr std::int64_t kFrom1601To1970 = 116'444'736'000'000'000;
    const auto ticks = static_cast<std::int64_t>((static_cast<std::uint64_t>(data.ftLastWriteTime.dwHighDateTime) << 32) |
                                                 data.ftLastWriteTime.dwLowDateTime);
    return FileStamp{(static_cast<std::uint64_t>(data.nFileSizeHigh) << 32) | data.nFileSizeLow, (ticks - kFrom1601To1970) * 100};
}

}  // namespace kiv
