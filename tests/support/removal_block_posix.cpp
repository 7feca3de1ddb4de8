#include "support/removal_block.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace kiv::testing {

namespace {

// Whether this process may still add an entry to `dir`, which is what removing one needs too.
bool can_change(const std::filesystem::path& dir) {
    const std::filesystem::path probe = dir / ".removal-block-probe";
    const int fd = ::open(probe.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    ::close(fd);
    ::unlink(probe.c_str());
    return true;
}

// Sets or clears the folder's immutable flag; false when the file system or the process cannot.
bool set_immutable(const std::filesystem::path& dir, bool on) {
    const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return false;
    int flags = 0;
    bool done = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
    if (done) {
        flags = on ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
        done = ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
    }
    ::close(fd);
    return done;
}

}  // namespace

RemovalBlock::RemovalBlock(const std::filesystem::path& file) : file_(file) {
    const std::filesystem::path dir = file_.parent_path();
    struct stat status {};
    if (::stat(dir.c_str(), &status) != 0) return;
    saved_mode_ = static_cast<int>(status.st_mode & 07777);
    ::chmod(dir.c_str(), static_cast<mode_t>(saved_mode_) & ~mode_t{0222});
    if (can_change(dir)) immutable_ = set_immutable(dir, true);
    active_ = !can_change(dir);
}

RemovalBlock::~RemovalBlock() {
    const std::filesystem::path dir = file_.parent_path();
    if (immutable_) set_immutable(dir, false);
    if (saved_mode_ >= 0) ::chmod(dir.c_str(), static_cast<mode_t>(saved_mode_));
}

}  // namespace kiv::testing
