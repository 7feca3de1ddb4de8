#include "platform/file_access.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace kiv {
namespace {

class ScopedFd {
public:
    explicit ScopedFd(int fd) : fd_(fd) {}
    ~ScopedFd() {
        if (fd_ >= 0) ::close(fd_);
    }
    ScopedFd(const ScopedFd&) = delete;
    ScopedFd& operator=(const ScopedFd&) = delete;
    int get() const { return fd_; }

private:
    int fd_;
};

// Read in pieces of this size: most shared files fit in one.
constexpr std::size_t kReadChunk = 16 * 1024;

}  // namespace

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
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY, 0666);
    if (fd >= 0) {
        ::close(fd);
        return {};
    }
    const int error = errno;
    struct stat status {};
    if (error == EEXIST && ::lstat(path.c_str(), &status) == 0 && !S_ISDIR(status.st_mode)) return {};
    return std::error_code(error == EEXIST ? EISDIR : error, std::generic_category());
}

}  // namespace kiv
