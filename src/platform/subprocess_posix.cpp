#include "platform/subprocess.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

#include "platform/env.h"
#include "platform/error_text.h"
#include "platform/group_keeper_posix.h"

extern char** environ;

namespace kiv {
namespace {

// Made without strerror()'s shared buffer: a listener's hand-over thread starts programs beside
// the threads that read frames.
std::string system_error_text(int error) {
    return error_text(std::error_code(error, std::generic_category()));
}

// The program's full path from the search path. Empty and relative entries are skipped: they name
// the current directory (or one below it), and a program found there must never run in its place.
std::optional<std::string> find_on_path(const std::string& program) {
    if (program.find('/') != std::string::npos) return program;  // a path, not a name to search for
    const std::string path = env_var("PATH").value_or("");
    std::string_view rest = path;
    while (!rest.empty()) {
        const std::size_t colon = rest.find(':');
        const std::string_view dir = rest.substr(0, colon);
        rest.remove_prefix(colon == std::string_view::npos ? rest.size() : colon + 1);
        if (dir.empty() || dir.front() != '/') continue;
        std::string candidate = std::string(dir) + "/" + program;
        struct stat info {};
        if (::stat(candidate.c_str(), &info) == 0 && S_ISREG(info.st_mode) && ::access(candidate.c_str(), X_OK) == 0) {
            return candidate;
        }
    }
    return std::nullopt;
}

// write() on a pipe whose reader has gone raises SIGPIPE, which would end this process. The signal is
// blocked for this thread during the write and a pending one is consumed, leaving EPIPE alone.
ssize_t write_without_sigpipe(int fd, std::string_view bytes) {
    sigset_t pipe_signal;
    sigset_t previous;
    sigemptyset(&pipe_signal);
    sigaddset(&pipe_signal, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe_signal, &previous);
    const ssize_t written = ::write(fd, bytes.data(), bytes.size());
    const int saved_errno = errno;
    if (written < 0 && saved_errno == EPIPE) {
        const timespec no_wait{0, 0};
        while (::sigtimedwait(&pipe_signal, nullptr, &no_wait) < 0 && errno == EINTR) {
        }
    }
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    errno = saved_errno;
    return written;
}

void close_fd(int& fd) {
    if (fd >= 0) ::close(fd);
    fd = -1;
}

using Clock = std::chrono::steady_clock;

// How long the pipes are read after the child has exited, and how often wait() looks for the exit.
constexpr std::chrono::milliseconds kDrainAfterExit{1000};
constexpr std::chrono::milliseconds kExitCheckInterval{100};
// How many reads of output already waiting are still made once the drain's time is up (16 KiB each):
// enough for any pipe's buffer, few enough that something writing on without end cannot hold it.
constexpr int kLateReads = 256;

// True once the child has exited; it is not reaped, so its id stays reserved.
bool child_has_exited(std::uint32_t pid) {
    siginfo_t info{};
    return ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT | WNOHANG) == 0 && info.si_pid != 0;
}

}  // namespace

void prepare_to_start_programs() {
    start_group_keeper();
}

bool program_found(const std::string& program) {
    const auto path = find_on_path(program);
    struct stat info {};
    return path && ::stat(path->c_str(), &info) == 0 && S_ISREG(info.st_mode) && ::access(path->c_str(), X_OK) == 0;
}

std::expected<Subprocess, std::string> Subprocess::start(const std::string& program,
                                                         const std::vector<std::string>& args,
                                                         const std::optional<std::string>& input,
                                                         const Environment& environment) {
    if (auto refused = refused_environment(environment)) return std::unexpected(program + ": " + *refused);
    const auto executable = find_on_path(program);
    if (!executable) return std::unexpected(program + ": not found on PATH");
    const std::string name = program.substr(program.rfind('/') + 1);

    int out[2] = {-1, -1};
    int err[2] = {-1, -1};
    int in[2] = {-1, -1};
    if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0 || (input && ::pipe2(in, O_CLOEXEC) != 0)) {
        const std::string reason = system_error_text(errno);
        for (int* fd : {&out[0], &out[1], &err[0], &err[1], &in[0], &in[1]}) close_fd(*fd);
        return std::unexpected("cannot create pipes: " + reason);
    }

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (input) {
        posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
    } else {
        posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    }
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, err[1], STDERR_FILENO);

    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    // Its own process group, so that a timeout ends whatever the child started as well; SIGPIPE back
    // to its default, whatever this process does with it.
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    posix_spawnattr_setsigdefault(&attributes, &defaults);
    posix_spawnattr_setpgroup(&attributes, 0);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGDEF);

    std::vector<std::string> owned{name};
    owned.insert(owned.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& arg : owned) argv.push_back(arg.data());
    argv.push_back(nullptr);

    // The inherited variables less those given anew, then the given ones.
    std::vector<std::string> variables;
    for (char** entry = environ; *entry != nullptr; ++entry) {
        const std::string_view variable(*entry);
        const std::string_view variable_name = variable.substr(0, variable.find('='));
        const bool replaced = std::any_of(environment.begin(), environment.end(),
                                          [&](const auto& given) { return given.first == variable_name; });
        if (!replaced) variables.emplace_back(variable);
    }
    for (const auto& [given_name, value] : environment) variables.push_back(given_name + "=" + value);
    std::vector<char*> envp;
    for (std::string& variable : variables) envp.push_back(variable.data());
    envp.push_back(nullptr);

    pid_t pid = 0;
    const int spawned = ::posix_spawn(&pid, executable->c_str(), &actions, &attributes, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    close_fd(out[1]);
    close_fd(err[1]);
    close_fd(in[0]);
    if (spawned != 0) {
        for (int* fd : {&out[0], &err[0], &in[1]}) close_fd(*fd);
        return std::unexpected(*executable + ": " + system_error_text(spawned));
    }

    Subprocess process;
    process.pid_ = static_cast<std::uint32_t>(pid);
    process.stdout_ = out[0];
    process.stderr_ = err[0];
    process.stdin_ = in[1];
    process.input_ = input;

    // Without a keeper (no socket or process to be had) the group still ends on every way out but
    // this process being killed.
    (void)keep_group(pid);
    return process;
}

Subprocess::Subprocess(Subprocess&& other) noexcept
    : pid_(std::exchange(other.pid_, 0)),
      stdin_(std::exchange(other.stdin_, -1)),
      stdout_(std::exchange(other.stdout_, -1)),
      stderr_(std::exchange(other.stderr_, -1)),
      reaped_(std::exchange(other.reaped_, true)),
      input_(std::move(other.input_)),
      waited_(other.waited_) {}

Subprocess::~Subprocess() {
    close_fd(stdin_);
    close_fd(stdout_);
    close_fd(stderr_);
    if (pid_ == 0 || reaped_) return;
    if (!waited_) terminate_tree();
    // Off the keeper's list while the id is still the child's (a group it never took is no change).
    release_group(static_cast<pid_t>(pid_));
    int status = 0;
    while (::waitpid(static_cast<pid_t>(pid_), &status, 0) < 0 && errno == EINTR) {
    }
}

void Subprocess::terminate_tree() {
    // The group id is the child's pid, reserved for it until the destructor reaps it.
    if (pid_ != 0 && !reaped_) ::kill(-static_cast<pid_t>(pid_), SIGKILL);
}

std::expected<ProcessExit, std::string> Subprocess::collect(std::size_t output_limit) {
    ProcessExit result{0, {}, {}};
    std::string_view pending = input_ ? std::string_view(*input_) : std::string_view();
    if (stdin_ >= 0) ::fcntl(stdin_, F_SETFL, O_NONBLOCK);
    if (stdin_ >= 0 && pending.empty()) close_fd(stdin_);

    // Something the child started (in a session of its own, out of reach of terminate_tree) can hold
    // the pipes open long after the child has gone: once the child has exited, what is already in the
    // pipes is read for a little while, and then the pipes are let go.
    std::optional<Clock::time_point> drain_until;
    // Reads after the drain's time are those that find output already waiting: what the child wrote
    // before it exited is kept, however late this thread gets to it; only waiting for more ends.
    int late_reads = 0;
    while (stdout_ >= 0 || stderr_ >= 0) {
        if (!drain_until && child_has_exited(pid_)) drain_until = Clock::now() + kDrainAfterExit;
        const bool late = drain_until && Clock::now() >= *drain_until;
        if (late && ++late_reads > kLateReads) break;
        pollfd entries[3] = {{stdout_, POLLIN, 0}, {stderr_, POLLIN, 0}, {stdin_, POLLOUT, 0}};
        const int ready = ::poll(entries, 3, late ? 0 : static_cast<int>(kExitCheckInterval.count()));
        if (late && ready == 0) break;  // nothing more is waiting
        if (ready < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(std::string(system_error_text(errno)));
        }
        for (int i = 0; i < 2; ++i) {
            if (entries[i].fd < 0 || entries[i].revents == 0) continue;
            char buffer[16384];
            const ssize_t n = ::read(entries[i].fd, buffer, sizeof(buffer));
            if (n > 0) {
                std::string& kept = i == 0 ? result.out : result.err;
                const std::size_t room = output_limit - std::min(output_limit, kept.size());
                kept.append(buffer, std::min(room, static_cast<std::size_t>(n)));
                if (static_cast<std::size_t>(n) > room) (i == 0 ? result.out_cut : result.err_cut) = true;
            } else if (n == 0 || errno != EINTR) {
                close_fd(i == 0 ? stdout_ : stderr_);
            }
        }
        if (entries[2].fd >= 0 && entries[2].revents != 0) {
            // A child that stops reading (or has gone) just doesn't get the rest of its input.
            const ssize_t n = write_without_sigpipe(stdin_, pending);
            if (n > 0) pending.remove_prefix(static_cast<std::size_t>(n));
            if (pending.empty() || (n < 0 && errno != EINTR && errno != EAGAIN)) close_fd(stdin_);
        }
    }
    close_fd(stdout_);
    close_fd(stderr_);
    close_fd(stdin_);

    // Wait for the exit without reaping: the id stays the child's until the destructor.
    siginfo_t info{};
    while (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOWAIT) != 0) {
        if (errno != EINTR) return std::unexpected(std::string(system_error_text(errno)));
    }
    waited_ = true;
    terminate_tree();  // what the child started and left running ends with its turn
    result.exit_code = info.si_code == CLD_EXITED ? info.si_status : 128 + info.si_status;
    return result;
}

}  // namespace kiv
