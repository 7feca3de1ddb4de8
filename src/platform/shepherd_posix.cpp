#include "platform/shepherd_posix.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <system_error>

#include "platform/error_text.h"
#include "platform/fork_copy_posix.h"

namespace kiv {
namespace {

// SIGTERM tells the shepherd to end the program and all it started (end_shepherded, or anyone who
// ends the shepherd). SIGHUP comes when the thread that started the shepherd ends (PR_SET_PDEATHSIG
// follows the thread, not the process), and from a terminal that hangs up: only when the whole
// process has gone, which the parent's id tells, does it end the program. Every other signal stays
// blocked: Ctrl+C at a terminal reaches the shepherd with its listener, which ends the program itself.
constexpr int kEndSignal = SIGTERM;
constexpr int kParentEndedSignal = SIGHUP;

// The shepherd's descriptors: the program's three streams, and the one report to start_shepherded.
constexpr int kReportFd = 3;
constexpr int kFirstSpareFd = 4;

// How many children the shepherd kills in one round of its sweep; more are found in the next.
constexpr int kChildrenPerRound = 256;
// A sweep that finds children it cannot list (a child just handed to it, a /proc it cannot read)
// looks again this many times, a millisecond apart, and then gives up on them.
constexpr int kBlindRounds = 1000;

// What the shepherd reports: the program started (its id), or what failed, with errno.
enum class Stage : int { Started, Streams, Start, Program };
struct Report {
    Stage stage;
    int error;
    pid_t program;
};

// Everything the copy uses, worked out before the fork.
struct Setup {
    const ShepherdPlan* plan;
    pid_t parent;
    pid_t parent_group;
    int report;
    int highest;
    sigset_t program_mask;  // the starting thread's, for the program
};

void report(int fd, Stage stage, int error, pid_t program) {
    const Report record{stage, error, program};
    // One write of a few bytes to a pipe is whole; a parent that has gone reads nothing anyway.
    if (::write(fd, &record, sizeof(record)) < 0) {
    }
}

// The decimal ids in what `fd` reads, separated by anything else, into `into`; the count.
int read_ids(int fd, pid_t* into, int room) {
    int count = 0;
    pid_t number = 0;
    bool in_number = false;
    char buffer[512];
    for (;;) {
        const ssize_t got = ::read(fd, buffer, sizeof(buffer));
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) break;
        for (ssize_t i = 0; i < got; ++i) {
            const char c = buffer[i];
            if (c >= '0' && c <= '9') {
                number = number * 10 + (c - '0');
                in_number = true;
            } else if (in_number) {
                if (count < room) into[count++] = number;
                number = 0;
                in_number = false;
            }
        }
    }
    if (in_number && count < room) into[count++] = number;
    ::close(fd);
    return count;
}

// The parent's id in a /proc/PID/stat line: the field after the state, after the name's last ')'.
pid_t parent_in_stat(const char* line, ssize_t size) {
    ssize_t at = size - 1;
    while (at >= 0 && line[at] != ')') --at;
    at += 4;  // ") S "
    pid_t parent = 0;
    for (; at >= 4 && at < size && line[at] >= '0' && line[at] <= '9'; ++at) parent = parent * 10 + (line[at] - '0');
    return parent;
}

// The children of `self` found by reading every /proc/PID/stat, for a system that does not list a
// process's children itself.
int scan_for_children(pid_t self, pid_t* into, int room) {
    const int proc = ::open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (proc < 0) return -1;
    int count = 0;
    alignas(8) char entries[4096];
    for (;;) {
        const long got = ::syscall(SYS_getdents64, proc, entries, sizeof(entries));
        if (got <= 0) break;
        for (long at = 0; at < got;) {
            // struct linux_dirent64: inode (8), offset (8), record length (2), type (1), name.
            unsigned short length = 0;
            __builtin_memcpy(&length, entries + at + 16, sizeof(length));
            const char* name = entries + at + 19;
            at += length;
            char path[64] = "/proc/";
            std::size_t end = 6;
            bool digits = name[0] != '\0';
            for (const char* c = name; *c != '\0' && end < sizeof(path) - 6; ++c) {
                digits = digits && *c >= '0' && *c <= '9';
                path[end++] = *c;
            }
            if (!digits) continue;
            for (const char c : {'/', 's', 't', 'a', 't', '\0'}) path[end++] = c;
            const int stat = ::open(path, O_RDONLY | O_CLOEXEC);
            if (stat < 0) continue;
            char line[512];
            const ssize_t size = ::read(stat, line, sizeof(line));
            ::close(stat);
            if (size > 0 && parent_in_stat(line, size) == self && count < room) {
                pid_t child = 0;
                for (const char* c = name; *c != '\0'; ++c) child = child * 10 + (*c - '0');
                into[count++] = child;
            }
        }
    }
    ::close(proc);
    return count;
}

// The shepherd's children, at most `room` of them; -1 when they cannot be listed.
int list_children(pid_t self, pid_t* into, int room) {
    const int fd = ::open("/proc/thread-self/children", O_RDONLY | O_CLOEXEC);
    return fd >= 0 ? read_ids(fd, into, room) : scan_for_children(self, into, room);
}

// Kills and reaps every process below the shepherd: the program's group, then each child, round
// after round, as the children of the killed ones become the shepherd's. A child stays the
// shepherd's until it reaps it, so no id killed here can have passed to a stranger.
void end_everything_below(pid_t self, bool left_group) {
    int blind_rounds = 0;
    for (;;) {
        if (left_group) ::kill(-self, SIGKILL);
        pid_t children[kChildrenPerRound];
        const int listed = list_children(self, children, kChildrenPerRound);
        for (int i = 0; i < listed; ++i) ::kill(children[i], SIGKILL);
        for (int i = 0; i < listed; ++i) {
            while (::waitpid(children[i], nullptr, 0) < 0 && errno == EINTR) {
            }
        }
        const pid_t reaped = ::waitpid(-1, nullptr, WNOHANG);
        if (reaped < 0 && errno == ECHILD) return;  // nothing below any more
        if (listed > 0 || reaped > 0) {
            blind_rounds = 0;
            continue;
        }
        if (++blind_rounds > kBlindRounds) return;
        const timespec pause{0, 1000000};
        ::nanosleep(&pause, nullptr);
    }
}

// Waits for the program's exit, ending it (and its group, `group` when not 0) when told to; what
// waitpid said of it.
int wait_for_program(pid_t group, pid_t program, pid_t parent) {
    sigset_t wanted;
    sigemptyset(&wanted);
    for (const int number : {SIGCHLD, kEndSignal, kParentEndedSignal}) sigaddset(&wanted, number);
    for (;;) {
        // SIGCHLD is blocked, so no exit is missed between this look and the wait below.
        for (;;) {
            int status = 0;
            const pid_t reaped = ::waitpid(-1, &status, WNOHANG);
            if (reaped == program) return status;
            if (reaped <= 0) break;  // an orphan handed to the shepherd that has ended
        }
        const int got = ::sigwaitinfo(&wanted, nullptr);
        if (got == kEndSignal || (got == kParentEndedSignal && ::getppid() != parent)) {
            if (group != 0) ::kill(-group, SIGKILL);
            ::kill(program, SIGKILL);  // it may have left the group
        }
    }
}

// Starts the program as a vfork child of the shepherd, which has one thread and waits meanwhile: the
// child borrows its memory until the program replaces it, so nothing is copied. A start that fails
// writes its errno to `started`.
pid_t start_program(const Setup& setup, int started) {
    const pid_t program = ::vfork();
    if (program != 0) return program;
    struct sigaction action {};
    action.sa_handler = SIG_DFL;
    ::sigaction(SIGPIPE, &action, nullptr);  // whatever this process does with it
    ::sigprocmask(SIG_SETMASK, &setup.program_mask, nullptr);
    ::execve(setup.plan->executable, setup.plan->argv, setup.plan->envp);
    const int error = errno;
    if (::write(started, &error, sizeof(error)) < 0) {
    }
    ::_exit(127);
}

// Runs in the forked copy, all signals blocked (the parent blocked them around the fork).
[[noreturn]] void run_shepherd(const Setup& setup) {
    const ShepherdPlan& plan = *setup.plan;
    struct sigaction default_action {};
    default_action.sa_handler = SIG_DFL;
    for (const int number : {SIGCHLD, kEndSignal, kParentEndedSignal}) ::sigaction(number, &default_action, nullptr);
    ::prctl(PR_SET_CHILD_SUBREAPER, 1UL, 0UL, 0UL, 0UL);
    // Named so that whoever walks up the process tree (a session finding its host) can tell the
    // shepherd from the program that started it, whose copy it is.
    ::prctl(PR_SET_NAME, reinterpret_cast<unsigned long>(SHEPHERD_PROCESS_NAME), 0UL, 0UL, 0UL);
    ::prctl(PR_SET_PDEATHSIG, static_cast<unsigned long>(kParentEndedSignal), 0UL, 0UL, 0UL);
    if (::getppid() != setup.parent) ::_exit(127);  // the parent went before the line above: start nothing

    // The program's streams on 0, 1 and 2, the report on 3, and nothing else of this process open.
    const int wanted[] = {plan.input, plan.output, plan.error_output, setup.report};
    int moved[4];
    for (int i = 0; i < 4; ++i) {
        moved[i] = ::fcntl(wanted[i], F_DUPFD_CLOEXEC, kFirstSpareFd);
        if (moved[i] < 0) {
            report(setup.report, Stage::Streams, errno, 0);
            ::_exit(127);
        }
    }
    for (int i = 0; i < 4; ++i) {
        if (::dup2(moved[i], i) < 0) {
            report(moved[3], Stage::Streams, errno, 0);  // the report's own number may be taken by now
            ::_exit(127);
        }
    }
    ::fcntl(kReportFd, F_SETFD, FD_CLOEXEC);  // not the program's to hold
    close_descriptors_from(kFirstSpareFd, setup.highest);

    // The program's start says through a pipe of the shepherd's own whether it failed, and the
    // shepherd tells the parent in one report: the parent never waits for the end of a pipe, which
    // another fork of its process could be holding.
    int started[2] = {-1, -1};
    if (::pipe2(started, O_CLOEXEC) != 0) {
        report(kReportFd, Stage::Start, errno, 0);
        ::_exit(127);
    }
    const pid_t self = ::getpid();
    ::setpgid(0, 0);  // the program's group: the shepherd's id
    const pid_t program = start_program(setup, started[1]);
    if (program < 0) {
        report(kReportFd, Stage::Start, errno, 0);
        ::_exit(127);
    }
    ::close(started[1]);
    int start_error = 0;
    ssize_t got = 0;
    while ((got = ::read(started[0], &start_error, sizeof(start_error))) < 0 && errno == EINTR) {
    }
    ::close(started[0]);
    // Back in the parent's group, out of the way of a kill of the program's. It fails only when that
    // group has gone with the parent; the shepherd then stays out of its own kills of the group.
    const bool left_group = ::setpgid(0, setup.parent_group) == 0;
    if (got > 0) {
        report(kReportFd, Stage::Program, start_error, 0);
    } else {
        report(kReportFd, Stage::Started, 0, program);
    }
    for (int fd = 0; fd <= kReportFd; ++fd) ::close(fd);

    const int status = wait_for_program(left_group ? self : 0, program, setup.parent);
    end_everything_below(self, left_group);
    ::_exit(WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status));
}

std::string system_error_text(int error) {
    return error_text(std::error_code(error, std::generic_category()));
}

// Reads the one report whole; false when the shepherd ended without one.
bool read_report(int fd, Report& record) {
    auto* bytes = reinterpret_cast<char*>(&record);
    std::size_t held = 0;
    while (held < sizeof(record)) {
        const ssize_t got = ::read(fd, bytes + held, sizeof(record) - held);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) return false;
        held += static_cast<std::size_t>(got);
    }
    return true;
}

}  // namespace

std::expected<Shepherded, std::string> start_shepherded(const ShepherdPlan& plan) {
    int ends[2] = {-1, -1};
    if (::pipe2(ends, O_CLOEXEC) != 0) return std::unexpected("cannot create a pipe: " + system_error_text(errno));
    Setup setup{&plan, ::getpid(), ::getpgrp(), ends[1], highest_descriptor(), {}};
    // Blocked around the fork, so that the copy runs none of this process's handlers; the copy takes
    // the signals it acts on in order with sigwaitinfo, and the program gets back this thread's mask.
    sigset_t all;
    sigfillset(&all);
    ::pthread_sigmask(SIG_SETMASK, &all, &setup.program_mask);
    const pid_t shepherd = ::fork();
    if (shepherd == 0) run_shepherd(setup);
    const int fork_error = errno;
    ::pthread_sigmask(SIG_SETMASK, &setup.program_mask, nullptr);
    ::close(ends[1]);
    if (shepherd < 0) {
        ::close(ends[0]);
        return std::unexpected("cannot create a process: " + system_error_text(fork_error));
    }

    Report record{};
    const bool reported = read_report(ends[0], record);
    ::close(ends[0]);
    if (reported && record.stage == Stage::Started) return Shepherded{shepherd, record.program};

    // It ends at once, having started nothing or ended what it started.
    while (::waitpid(shepherd, nullptr, 0) < 0 && errno == EINTR) {
    }
    const std::string executable = plan.executable;
    if (!reported) return std::unexpected("cannot start " + executable + ": its shepherd process ended first");
    const std::string reason = system_error_text(record.error);
    switch (record.stage) {
        case Stage::Program:
            return std::unexpected(executable + ": " + reason);
        case Stage::Streams:
            return std::unexpected("cannot hand " + executable + " its standard streams: " + reason);
        case Stage::Start:
        case Stage::Started:
            break;
    }
    return std::unexpected("cannot create a process for " + executable + ": " + reason);
}

void end_shepherded(pid_t shepherd) {
    ::kill(-shepherd, SIGKILL);
    ::kill(shepherd, kEndSignal);
}

}  // namespace kiv
