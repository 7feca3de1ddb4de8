#include "platform/file_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <utility>

#include "platform/error_text.h"
#include "platform/path_text.h"

namespace kiv {
namespace {

// strerror's buffer may be shared among threads; error_text is not.
std::string system_error_text(int error) {
    return error_text(std::error_code(error, std::generic_category()));
}

}  // namespace

std::expected<std::optional<FileLock>, std::string> FileLock::try_lock(const std::filesystem::path& file,
                                                                    const std::function<void()>& after_open) {
    // flock, not fcntl: an fcntl lock is the process's and goes when any of its descriptors of the
    // file closes (SQLite's among them); a flock belongs to this descriptor alone. O_CLOEXEC keeps it
    // out of the programs this process starts.
    // A file removed and made anew while we opened it would give two holders a lock each: the lock
    // counts only on the file the name still names, else the open is tried again.
    for (int attempt = 0; attempt < 8; ++attempt) {
        // Made owner-only when this open makes it; one that was there keeps its mode.
        int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, S_IRUSR | S_IWUSR);
        if (fd >= 0) {
            (void)::fchmod(fd, S_IRUSR | S_IWUSR);
        } else if (errno == EEXIST) {
            fd = ::open(file.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW);
            if (fd < 0 && errno == ENOENT) continue;  // removed in between: made anew on the next try
        }
        if (fd < 0) return std::unexpected("cannot open " + path_display(file) + ": " + system_error_text(errno));
        FileLock lock(fd);
        if (after_open) after_open();
        while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
            if (errno == EWOULDBLOCK) return std::optional<FileLock>();
            if (errno != EINTR) return std::unexpected("cannot lock " + path_display(file) + ": " + system_error_text(errno));
        }
        struct stat held {};
        struct stat named {};
        if (::fstat(fd, &held) == 0 && ::lstat(file.c_str(), &named) == 0 && held.st_dev == named.st_dev &&
            held.st_ino == named.st_ino) {
            return std::optional<FileLock>(std::move(lock));
        }
    }
    return std::unexpected("cannot lock " + path_display(file) + ": it keeps being replaced");
}

FileLock::FileLock(FileLock&& other) noexcept : handle_(std::exchange(other.handle_, -1)) {}

FileLock::~FileLock() {
    if (handle_ >= 0) ::close(static_cast<int>(handle_));
}

std::expected<void, std::string> FileLock::write(std::string_view content) {
    const int fd = static_cast<int>(handle_);
    if (::ftruncate(fd, 0) != 0) return std::unexpected(system_error_text(errno));
    off_t offset = 0;
    while (!content.empty()) {
        const ssize_t written = ::pwrite(fd, content.data(), content.size(), offset);
        if (written < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(system_error_text(errno));
        }
        content.remove_prefix(static_cast<std::size_t>(written));
        offset += written;
    }
    return {};
}

}  // namespace kiv
