#include "platform/group_keeper_posix.h"

#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <vector>

#include "platform/fork_copy_posix.h"

namespace kiv {
namespace {

// One record per change of the list: '+' or '-', then the group id in this machine's byte order.
constexpr std::size_t kRecordSize = 1 + sizeof(std::int32_t);
static_assert(sizeof(pid_t) == sizeof(std::int32_t));
// The most groups the keeper holds at once; a child beyond them is not ended at this process's end.
constexpr std::size_t kMostGroups = 4096;

// Runs in the forked keeper, where only async-signal-safe calls may be made (the forking process
// has other threads, whose locks the copy inherits taken). It keeps nothing of this process but its
// end of the lifeline, so that no socket or pipe of ours stays open through it; it follows the
// records until the lifeline closes (this process's end of it gone: this process ended) and then
// ends every group on its list.
[[noreturn]] void run_keeper(int lifeline, int our_end, int highest) {
    ::setpgid(0, 0);  // out of reach of signals meant for this process's group
    ::close(our_end);  // by name: the loop below may not reach its number
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    for (const int number : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGPIPE}) ::sigaction(number, &ignore, nullptr);
    ::dup2(lifeline, 0);
    close_descriptors_from(1, highest);
    pid_t groups[kMostGroups];
    std::size_t count = 0;
    unsigned char buffer[kRecordSize * 64];
    std::size_t held = 0;
    for (;;) {
        const ssize_t got = ::read(0, buffer + held, sizeof(buffer) - held);
        if (got == 0 || (got < 0 && errno != EINTR)) break;  // 0: this process's end has closed
        if (got < 0) continue;
        held += static_cast<std::size_t>(got);
        std::size_t at = 0;
        for (; held - at >= kRecordSize; at += kRecordSize) {
            pid_t group = 0;
            std::memcpy(&group, buffer + at + 1, sizeof(group));
            // Never a group that is not a child's: kill(-1) would reach every process of the user.
            if (group <= 1 || (buffer[at] != '+' && buffer[at] != '-')) continue;
            if (buffer[at] == '+') {
                if (count < kMostGroups) groups[count++] = group;
                continue;
            }
            for (std::size_t i = 0; i < count; ++i) {
                if (groups[i] == group) {
                    groups[i] = groups[--count];
                    break;
                }
            }
        }
        std::memmove(buffer, buffer + at, held - at);
        held -= at;
    }
    for (std::size_t i = 0; i < count; ++i) ::kill(-groups[i], SIGKILL);
    ::_exit(0);
}

class Keeper {
public:
    bool keep(pid_t group) {
        std::lock_guard lock(mutex_);
        groups_.push_back(group);
        if (tell('+', group) || restart()) return true;
        // On no keeper's list: never told to a later one either.
        groups_.pop_back();
        return false;
    }

    void release(pid_t group) {
        std::lock_guard lock(mutex_);
        const auto found = std::find(groups_.begin(), groups_.end(), group);
        if (found == groups_.end()) return;
        groups_.erase(found);
        if (!tell('-', group)) (void)restart();
    }

    // The keeper started now, if it is not yet.
    void start() {
        std::lock_guard lock(mutex_);
        if (keeper_ == 0) (void)restart();
    }

private:
    // A socket rather than a pipe: a write to a keeper that has gone fails without SIGPIPE. The
    // whole record goes out or the keeper is taken for gone: a record cut short would shift every
    // later one.
    bool tell(char change, pid_t group) {
        if (our_end_ < 0) return false;
        unsigned char record[kRecordSize];
        record[0] = static_cast<unsigned char>(change);
        std::memcpy(record + 1, &group, sizeof(group));
        std::size_t sent = 0;
        while (sent < sizeof(record)) {
            const ssize_t n = ::send(our_end_, record + sent, sizeof(record) - sent, MSG_NOSIGNAL);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) {
                // Its end has closed: the keeper is ending (someone ended it). Reaped now, so that
                // restart() starts another rather than wait for it.
                if (n < 0 && (errno == EPIPE || errno == ECONNRESET) && keeper_ > 0) {
                    while (::waitpid(keeper_, nullptr, 0) < 0 && errno == EINTR) {
                    }
                    keeper_ = 0;
                }
                return false;
            }
            sent += static_cast<std::size_t>(n);
        }
        return true;
    }

    // The first keeper, or a new one in place of one that has gone: it is told every group on the
    // list. A keeper still running is never replaced: closing our end would make it end the groups.
    bool restart() {
        if (keeper_ > 0) {
            if (::waitpid(keeper_, nullptr, WNOHANG) == 0) return false;  // -1: reaped elsewhere
            keeper_ = 0;
        }
        if (our_end_ >= 0) ::close(our_end_);
        our_end_ = -1;
        int ends[2] = {-1, -1};
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) return false;
        const int highest = highest_descriptor();
        const pid_t keeper = ::fork();
        if (keeper == 0) run_keeper(ends[1], ends[0], highest);
        ::close(ends[1]);
        if (keeper < 0) {
            ::close(ends[0]);
            return false;
        }
        keeper_ = keeper;
        our_end_ = ends[0];
        for (const pid_t group : groups_) {
            if (!tell('+', group)) return false;
        }
        return true;
    }

    std::mutex mutex_;
    std::vector<pid_t> groups_;
    pid_t keeper_ = 0;
    int our_end_ = -1;
};

// Never destroyed: children may still be ended while this process exits.
Keeper& keeper() {
    static Keeper* const shared = new Keeper;
    return *shared;
}

}  // namespace

bool keep_group(pid_t group) {
    return keeper().keep(group);
}

void release_group(pid_t group) {
    keeper().release(group);
}

void start_group_keeper() {
    keeper().start();
}

}  // namespace kiv
