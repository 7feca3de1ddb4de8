#include "platform/output.h"

#include <limits.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>

namespace kiv {
namespace {

// How long one wait for room lasts before `give_up` is asked again.
constexpr int kRoomWaitMs = 200;

std::atomic<bool> abandoned{false};

}  // namespace

OutputResult write_standard_output(std::string_view bytes, const std::function<bool()>& give_up) {
    while (!bytes.empty()) {
        pollfd entry{STDOUT_FILENO, POLLOUT, 0};
        const int ready = ::poll(&entry, 1, kRoomWaitMs);
        if (ready < 0 && errno != EINTR) return OutputResult::Failed;
        if (ready <= 0) {
            if (abandoned || (give_up && give_up())) return OutputResult::GaveUp;
            continue;
        }
        if ((entry.revents & (POLLERR | POLLNVAL)) != 0) return OutputResult::Failed;
        // Room reported for a pipe is room for PIPE_BUF bytes: a piece that size never blocks, however
        // slowly the reader goes. Files and terminals take any piece at once.
        const std::size_t piece = std::min<std::size_t>(bytes.size(), PIPE_BUF);
        const ssize_t written = ::write(STDOUT_FILENO, bytes.data(), piece);
        if (written < 0) {
            if (errno == EINTR || errno == EAGAIN) continue;
            return OutputResult::Failed;
        }
        bytes.remove_prefix(static_cast<std::size_t>(written));
    }
    return OutputResult::Written;
}

void abandon_blocked_output() {
    abandoned = true;
}

}  // namespace kiv
