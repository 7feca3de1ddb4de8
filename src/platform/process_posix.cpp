#include "platform/process.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <csignal>

namespace kiv {
namespace {

// Ids that kill() would read as a group or as every process, never as one process.
bool addresses_one_process(std::uint32_t pid) {
    return pid != 0 && pid <= static_cast<std::uint32_t>(INT_MAX);
}

// A pidfd refers to exactly one process, so a signal sent through it cannot reach another process
// that received the same id in the meantime. -1 when the kernel lacks pidfds or the open fails.
int open_pidfd(std::uint32_t pid) {
#if defined(SYS_pidfd_open) && defined(SYS_pidfd_send_signal)
    return static_cast<int>(::syscall(SYS_pidfd_open, static_cast<pid_t>(pid), 0));
#else
    (void)pid;
    errno = ENOSYS;
    return -1;
#endif
}

void kill_through_pidfd(int pidfd) {
#if defined(SYS_pidfd_open) && defined(SYS_pidfd_send_signal)
    ::syscall(SYS_pidfd_send_signal, pidfd, SIGKILL, nullptr, 0);
#else
    (void)pidfd;
#endif
}

}  // namespace

bool process_alive(std::uint32_t pid) {
    if (!addresses_one_process(pid)) return false;
    const int pidfd = open_pidfd(pid);
    if (pidfd >= 0) {
        ::close(pidfd);
        return true;
    }
    // ESRCH: no such process; EINVAL: the id is a thread's, not a process's (OpenProcess refuses it too).
    if (errno == ESRCH || errno == EINVAL) return false;
    // No pidfd support: kill with signal 0 only asks; EPERM means it exists.
    return ::kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM;
}

void terminate_process(std::uint32_t pid) {
    if (!addresses_one_process(pid) || pid == current_process_id()) return;
    const int pidfd = open_pidfd(pid);
    if (pidfd >= 0) {
        // The result is ignored, here and below: stop reports no failures.
        kill_through_pidfd(pidfd);
        ::close(pidfd);
        return;
    }
    if (errno == ENOSYS) ::kill(static_cast<pid_t>(pid), SIGKILL);
}

std::uint32_t current_process_id() {
    return static_cast<std::uint32_t>(::getpid());
}

}  // namespace kiv
