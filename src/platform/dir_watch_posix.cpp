#include "platform/dir_watch.h"

#include <poll.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <system_error>
#include <utility>

#include "platform/error_text.h"
#include "platform/path_text.h"

namespace kiv {
namespace {

constexpr std::uint32_t kChanges = IN_CREATE | IN_DELETE | IN_MOVED_TO | IN_MOVED_FROM | IN_CLOSE_WRITE | IN_MODIFY;

std::string cannot_watch(const std::filesystem::path& dir) {
    return "cannot watch " + path_display(dir) + ": " + error_text(std::error_code(errno, std::generic_category()));
}

}  // namespace

std::expected<DirectoryWatch, std::string> DirectoryWatch::open(const std::filesystem::path& dir, int levels) {
    DirectoryWatch watch;
    watch.levels_ = std::max(levels, 0);
    watch.fd_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (watch.fd_ < 0) return std::unexpected(cannot_watch(dir));
    if (!watch.add(dir, 0)) return std::unexpected(cannot_watch(dir));
    return watch;
}

DirectoryWatch::DirectoryWatch(DirectoryWatch&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)),
      levels_(other.levels_),
      watched_(std::move(other.watched_)),
      changed_(std::move(other.changed_)),
      lost_count_(other.lost_count_) {}

DirectoryWatch::~DirectoryWatch() {
    if (fd_ >= 0) ::close(fd_);
}

bool DirectoryWatch::add(const std::filesystem::path& dir, int level) {
    const int descriptor = ::inotify_add_watch(fd_, dir.c_str(), kChanges | IN_ONLYDIR);
    if (descriptor < 0) return false;
    // A directory reached twice (through a link) is one watch, known by where it was reached last.
    watched_[descriptor] = Watched{dir, level};
    if (level == levels_) return true;
    // What was made below it before its watch began is watched too: a wake for it would not come.
    std::error_code error;
    std::filesystem::directory_iterator it(dir, error);
    for (const std::filesystem::directory_iterator end; !error && it != end; it.increment(error)) {
        std::error_code type_error;
        if (it->is_directory(type_error)) (void)add(it->path(), level + 1);  // one that went meanwhile is no loss
    }
    return true;
}

bool DirectoryWatch::wait_until(std::chrono::steady_clock::time_point deadline) {
    for (;;) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
        pollfd entry{fd_, POLLIN, 0};
        const int ready = ::poll(&entry, 1, static_cast<int>(std::clamp<long long>(left, 0, 1 << 30)));
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0) return false;
        // Where something changed is kept for take_changed; the directories made below one watched
        // above the last level are watched in turn, and those that went are let go.
        alignas(inotify_event) char events[4096];
        for (;;) {
            const ssize_t length = ::read(fd_, events, sizeof events);
            if (length <= 0) break;
            for (ssize_t at = 0; at < length;) {
                inotify_event event;
                std::memcpy(&event, events + at, sizeof event);
                const char* name = events + at + sizeof event;
                at += static_cast<ssize_t>(sizeof event + event.len);
                if ((event.mask & IN_Q_OVERFLOW) != 0) lost_count_ = true;
                const auto found = watched_.find(event.wd);
                if (found == watched_.end()) continue;
                if ((event.mask & IN_IGNORED) == 0) changed_.insert(found->second.dir);
                if ((event.mask & IN_IGNORED) != 0) {
                    watched_.erase(found);
                } else if ((event.mask & (IN_CREATE | IN_MOVED_TO)) != 0 && event.len > 0 && found->second.level < levels_) {
                    // Also a link to a directory, which the event does not mark as one.
                    const std::filesystem::path made = found->second.dir / name;
                    const int level = found->second.level + 1;
                    std::error_code type_error;
                    if (std::filesystem::is_directory(made, type_error)) (void)add(made, level);
                }
            }
        }
        return true;
    }
}

std::optional<std::vector<std::filesystem::path>> DirectoryWatch::take_changed() {
    std::vector<std::filesystem::path> changed(changed_.begin(), changed_.end());
    changed_.clear();
    if (std::exchange(lost_count_, false)) return std::nullopt;
    return changed;
}

}  // namespace kiv
