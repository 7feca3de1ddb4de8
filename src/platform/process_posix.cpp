#include "platform/process.h"

#include <poll.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <climits>
#include <csignal>
#include <sstream>
#include <string>
#include <system_error>

#include "platform/proc_file_posix.h"
#include "platform/text.h"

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

// The fields of /proc/PID/stat after the command name, which is in parentheses and may hold
// anything, spaces and parentheses included: the last ")" ends it. Empty when there is no such
// process.
std::string stat_fields(std::uint32_t pid) {
    const std::string text = read_proc_file("/proc/" + std::to_string(pid) + "/stat").value_or("");
    const std::size_t name_end = text.rfind(')');
    if (name_end == std::string::npos || name_end + 2 > text.size()) return {};
    return text.substr(name_end + 2);
}

// Field `number` of /proc/PID/stat as proc(5) counts them (3 is the state, 22 the start time).
std::optional<std::string> stat_field(const std::string& fields, int number) {
    std::size_t start = 0;
    for (int field = 3; field < number; ++field) {
        start = fields.find(' ', start);
        if (start == std::string::npos) return std::nullopt;
        ++start;
    }
    const std::size_t end = fields.find(' ', start);
    return fields.substr(start, end == std::string::npos ? std::string::npos : end - start);
}

std::optional<std::uint64_t> start_ticks(std::uint32_t pid) {
    if (!addresses_one_process(pid)) return std::nullopt;
    const auto field = stat_field(stat_fields(pid), 22);
    std::uint64_t ticks = 0;
    if (!field || std::from_chars(field->data(), field->data() + field->size(), ticks).ec != std::errc()) {
        return std::nullopt;
    }
    return ticks;
}

// The boot time in whole seconds since the epoch, as /proc/stat gives it (and ps uses it).
std::optional<std::int64_t> boot_time() {
    std::istringstream file(read_proc_file("/proc/stat").value_or(""));
    std::string word;
    while (file >> word) {
        if (word != "btime") continue;
        std::int64_t seconds = 0;
        if (file >> seconds) return seconds;
        return std::nullopt;
    }
    return std::nullopt;
}

}  // namespace

bool process_alive(std::uint32_t pid) {
    if (!addresses_one_process(pid)) return false;
    const int pidfd = open_pidfd(pid);
    if (pidfd >= 0) {
        // A pidfd is readable once its process has ended, reaped or not.
        pollfd entry{pidfd, POLLIN, 0};
        const bool ended = ::poll(&entry, 1, 0) > 0;
        ::close(pidfd);
        return !ended;
    }
    // ESRCH: no such process; EINVAL: the id is a thread's, not a process's (OpenProcess refuses it too).
    if (errno == ESRCH || errno == EINVAL) return false;
    // No pidfd support: kill with signal 0 only asks (EPERM means it exists), and the state letter
    // tells an ended process that is not reaped yet.
    if (::kill(static_cast<pid_t>(pid), 0) != 0 && errno != EPERM) return false;
    return stat_field(stat_fields(pid), 3) != "Z";
}

std::optional<std::chrono::system_clock::time_point> process_start_time(std::uint32_t pid) {
    const auto ticks = start_ticks(pid);
    const auto boot = boot_time();
    const long per_second = ::sysconf(_SC_CLK_TCK);
    if (!ticks || !boot || per_second <= 0) return std::nullopt;
    const auto since_boot = std::chrono::microseconds(static_cast<std::int64_t>(*ticks) * 1'000'000 / per_second);
    return std::chrono::system_clock::time_point(std::chrono::seconds(*boot)) +
           std::chrono::duration_cast<std::chrono::system_clock::duration>(since_boot);
}

std::optional<std::uint64_t> process_start_mark(std::uint32_t pid) {
    return start_ticks(pid);
}

bool terminate_process_if(std::uint32_t pid, const std::function<bool()>& still_the_one) {
    if (!addresses_one_process(pid) || pid == current_process_id()) return false;
    const int pidfd = open_pidfd(pid);
    if (pidfd >= 0) {
        // Checked while held: a process that ended and left its id to another fails the check (its
        // start mark differs) or takes the signal itself, through the pidfd, never the other.
        const bool meant = still_the_one();
        // The result is ignored, here and below: stop reports no failures.
        if (meant) kill_through_pidfd(pidfd);
        ::close(pidfd);
        return meant;
    }
    if (errno != ENOSYS || !still_the_one()) return false;
    ::kill(static_cast<pid_t>(pid), SIGKILL);
    return true;
}

std::uint32_t current_process_id() {
    return static_cast<std::uint32_t>(::getpid());
}

std::vector<std::string> process_names(std::uint32_t pid) {
    std::vector<std::string> names;
    if (!addresses_one_process(pid)) return names;
    const std::string dir = "/proc/" + std::to_string(pid);
    std::error_code failed;
    if (const auto program = std::filesystem::read_symlink(dir + "/exe", failed); !failed) {
        names.push_back(program_name(program.string()));
    }
    // The command line: its words, each ended by a NUL.
    const std::string words = read_proc_file(dir + "/cmdline").value_or("");
    for (std::size_t start = 0; start < words.size();) {
        const std::size_t end = std::min(words.find('\0', start), words.size());
        if (end > start) names.push_back(program_name(std::string_view(words).substr(start, end - start)));
        start = end + 1;
    }
    return names;
}

std::optional<std::filesystem::path> own_program_path() {
    std::error_code failed;
    auto path = std::filesystem::read_symlink("/proc/self/exe", failed);
    if (failed) return std::nullopt;
    return path;
}

}  // namespace kiv
