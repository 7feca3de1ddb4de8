#include "platform/dir_watch.h"

#include <poll.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>
#include <utility>

#include "platform/error_text.h"
#include "platform/path_text.h"

namespace kiv {

std::expected<DirectoryWatch, std::string> DirectoryWatch::open(const std::filesystem::path& dir) {
    DirectoryWatch watch;
    watch.fd_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (watch.fd_ < 0) return std::unexpected("cannot watch " + path_display(dir) + ": " + error_text(std::error_code(errno, std::generic_category())));
    constexpr std::uint32_t kChanges = IN_CREATE | IN_DELETE | IN_MOVED_TO | IN_MOVED_FROM | IN_CLOSE_WRITE | IN_MODIFY;
    if (::inotify_add_watch(watch.fd_, dir.c_str(), kChanges) < 0) {
        return std::unexpected("cannot watch " + path_display(dir) + ": " + error_text(std::error_code(errno, std::generic_category())));
    }
    return watch;
}

DirectoryWatch::DirectoryWatch(DirectoryWatch&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

DirectoryWatch::~DirectoryWatch() {
    if (fd_ >= 0) ::close(fd_);
}

bool DirectoryWatch::wait_until(std::chrono::steady_clock::time_point deadline) {
    for (;;) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
        pollfd entry{fd_, POLLIN, 0};
        const int ready = ::poll(&entry, 1, static_cast<int>(std::clamp<long long>(left, 0, 1 << 30)));
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0) return false;
        // The events themselves are not needed: that something changed is the news.
        alignas(inotify_event) char events[4096];
        while (::read(fd_, events, sizeof events) > 0) {
        }
        return true;
    }
}

}  // namespace kiv
