#include "platform/file_access.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/scoped_fd_posix.h"

namespace kiv {
namespace {

// Read in pieces of this size: most shared files fit in one.
constexpr std::size_t kReadChunk = 16 * 1024;

constexpr mode_t kPrivateFile = S_IRUSR | S_IWUSR;
constexpr mode_t kPrivateDirectory = S_IRWXU;

std::error_code errno_code() {
    return std::error_code(errno, std::generic_category());
}

// A new file, owner-only whatever the umask (which can only take bits away from the mode asked for).
int open_new_private_file(const std::filesystem::path& path) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY, kPrivateFile);
    if (fd >= 0 && ::fchmod(fd, kPrivateFile) != 0) {
        const int error = errno;
        ::close(fd);
        (void)::unlink(path.c_str());
        errno = error;
        return -1;
    }
    return fd;
}

}  // namespace

std::error_code create_private_directories(const std::filesystem::path& path) {
    std::error_code error;
    // An empty path is the current directory, above the first part of a relative one.
    if (path.empty() || std::filesystem::is_directory(path, error)) return {};
    if (path.parent_path() == path) return std::make_error_code(std::errc::no_such_file_or_directory);
    if (const std::error_code parent = create_private_directories(path.parent_path())) return parent;
    if (::mkdir(path.c_str(), kPrivateDirectory) != 0) {
        // Made by another process meanwhile: as good as made here.
        if (errno == EEXIST && std::filesystem::is_directory(path, error)) return {};
        return errno_code();
    }
    if (::chmod(path.c_str(), kPrivateDirectory) != 0) return errno_code();
    return {};
}

std::error_code create_private_file_if_missing(const std::filesystem::path& path) {
    const int fd = open_new_private_file(path);
    if (fd >= 0) {
        ::close(fd);
        return {};
    }
    return errno == EEXIST ? std::error_code() : errno_code();
}

std::error_code write_new_private_file(const std::filesystem::path& path, std::string_view bytes) {
    const ScopedFd file(open_new_private_file(path));
    if (file.get() < 0) return errno_code();
    while (!bytes.empty()) {
        const ssize_t written = ::write(file.get(), bytes.data(), bytes.size());
        if (written < 0) {
            if (errno == EINTR) continue;
            return errno_code();
        }
        bytes.remove_prefix(static_cast<std::size_t>(written));
    }
    return {};
}

std::expected<bool, std::error_code> make_owner_only(const std::filesystem::path& path) {
    struct stat status {};
    if (::lstat(path.c_str(), &status) != 0) return std::unexpected(errno_code());
    if (!S_ISDIR(status.st_mode) && !S_ISREG(status.st_mode)) return false;  // links, sockets, FIFOs
    // Only what others were given goes; the owner's own bits stay as they were (a read-only file stays so).
    const mode_t wanted = status.st_mode & 07777 & ~static_cast<mode_t>(S_IRWXG | S_IRWXO);
    if ((status.st_mode & 07777) == wanted) return false;
    if (::chmod(path.c_str(), wanted) != 0) return std::unexpected(errno_code());
    return true;
}

std::optional<bool> others_may_access(const std::filesystem::path& path) {
    struct stat status {};
    if (::stat(path.c_str(), &status) != 0) return std::nullopt;
    return (status.st_mode & (S_IRWXG | S_IRWXO)) != 0;
}

std::optional<std::string> read_regular_file(const std::filesystem::path& path, std::uintmax_t limit) {
    // O_NONBLOCK: opening a FIFO would otherwise wait for a writer that may never come. It changes
    // nothing for the regular files that are the only ones read below.
    const ScopedFd file(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
    if (file.get() < 0) return std::nullopt;
    struct stat status {};
    if (::fstat(file.get(), &status) != 0 || !S_ISREG(status.st_mode)) return std::nullopt;
    if (static_cast<std::uintmax_t>(status.st_size) > limit) return std::nullopt;

    std::string content;
    content.reserve(static_cast<std::size_t>(status.st_size));
    char buffer[kReadChunk];
    for (;;) {
        const ssize_t got = ::read(file.get(), buffer, sizeof(buffer));
        if (got < 0) {
            if (errno == EINTR) continue;
            return std::nullopt;
        }
        if (got == 0) break;
        content.append(buffer, static_cast<std::size_t>(got));
        // The file may grow while it is read; the limit holds for what is read, not for its size.
        if (content.size() > limit) return std::nullopt;
        // A regular file gives fewer bytes than asked only at its end: no further read to learn it.
        if (static_cast<std::size_t>(got) < sizeof(buffer)) break;
    }
    return content;
}

std::error_code create_empty_file(const std::filesystem::path& path) {
    // What cannot be removed (a directory, an entry we may not touch) is found again below.
    (void)::unlink(path.c_str());
    // O_EXCL never opens an existing entry, a link included, so nothing is written through one.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY, kPrivateFile);
    if (fd >= 0) {
        (void)::fchmod(fd, kPrivateFile);  // a marker holds nothing: a mode left wider costs nothing more
        ::close(fd);
        return {};
    }
    const int error = errno;
    struct stat status {};
    if (error == EEXIST && ::lstat(path.c_str(), &status) == 0 && !S_ISDIR(status.st_mode)) return {};
    return std::error_code(error == EEXIST ? EISDIR : error, std::generic_category());
}

std::optional<FileStamp> file_stamp(const std::filesystem::path& path) {
    struct stat status {};
    if (::stat(path.c_str(), &status) != 0) return std::nullopt;
    return FileStamp{static_cast<std::uint64_t>(status.st_size),
                     static_cast<std::int64_t>(status.st_mtim.tv_sec) * 1'000'000'000 + status.st_mtim.tv_nsec};
}

}  // namespace kiv
