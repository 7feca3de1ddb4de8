#include "platform/subprocess.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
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
#include "platform/shepherd_posix.h"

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

void close_fd(int& fd) {
    if (fd >= 0) ::close(fd);
    fd = -1;
}

// Where the program's input is written: $TMPDIR when it names a directory by its full path.
std::string temp_dir() {
    const auto given = env_var("TMPDIR");
    return given && given->starts_with('/') ? *given : std::string("/tmp");
}

// The child's standard input when it is given one: a file that holds all of it before the child
// starts, so that the child reads the whole input or, when this process ends before the start,
// never runs. (A pipe fed while the child runs ends early for it when this process dies midway.)
// The file has no name (O_TMPFILE; where the file system cannot, it is named and removed at once),
// so it goes with its last descriptor, and only its owner may read it: a message is private.
std::expected<int, std::string> input_file(std::string_view input) {
    const std::string dir = temp_dir();
    int fd = ::open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, S_IRUSR | S_IWUSR);
    if (fd < 0) {
        std::string name = dir + "/kiv-input-XXXXXX";
        fd = ::mkostemp(name.data(), O_CLOEXEC);  // made for its owner only
        if (fd < 0) {
            return std::unexpected("cannot create a file for the input in " + dir + ": " + system_error_text(errno));
        }
        // Cannot fail in the directory the file was just made in; the file is private either way.
        (void)::unlink(name.c_str());
    }
    for (std::string_view rest = input; !rest.empty();) {
        const ssize_t written = ::write(fd, rest.data(), rest.size());
        if (written < 0 && errno == EINTR) continue;
        if (written <= 0) {
            const int error = written < 0 ? errno : ENOSPC;
            ::close(fd);
            return std::unexpected("cannot write the input to a file in " + dir + ": " + system_error_text(error));
        }
        rest.remove_prefix(static_cast<std::size_t>(written));
    }
    if (::lseek(fd, 0, SEEK_SET) != 0) {
        const int error = errno;
        ::close(fd);
        return std::unexpected("cannot rewind the input's file in " + dir + ": " + system_error_text(error));
    }
    return fd;
}

using Clock = std::chrono::steady_clock;

// How long the pipes are read after the child has exited, and how often wait() looks for the exit.
constexpr std::chrono::milliseconds kDrainAfterExit{1000};
constexpr std::chrono::milliseconds kExitCheckInterval{100};
// How many reads of output already waiting are still made once the drain's time is up (16 KiB each):
// enough for any pipe's buffer, few enough that something writing on without end cannot hold it.
constexpr int kLateReads = 256;

// True once the process has exited; it is not reaped, so its id stays reserved.
bool child_has_exited(pid_t pid) {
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

    std::expected<int, std::string> in = std::unexpected(std::string());
    if (input) {
        in = input_file(*input);
    } else if (const int null_device = ::open("/dev/null", O_RDONLY | O_CLOEXEC); null_device >= 0) {
        in = null_device;
    } else {
        in = std::unexpected("cannot open /dev/null: " + system_error_text(errno));
    }
    if (!in) return std::unexpected(in.error());
    int out[2] = {-1, -1};
    int err[2] = {-1, -1};
    if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) {
        const std::string reason = system_error_text(errno);
        for (int* fd : {&out[0], &out[1], &err[0], &err[1], &*in}) close_fd(*fd);
        return std::unexpected("cannot create pipes: " + reason);
    }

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

    const ShepherdPlan plan{executable->c_str(), argv.data(), envp.data(), *in, out[1], err[1]};
    const auto started = start_shepherded(plan);
    close_fd(out[1]);
    close_fd(err[1]);
    close_fd(*in);
    if (!started) {
        close_fd(out[0]);
        close_fd(err[0]);
        return std::unexpected(started.error());
    }

    Subprocess process;
    process.pid_ = static_cast<std::uint32_t>(started->program);
    process.shepherd_ = started->shepherd;
    process.stdout_ = out[0];
    process.stderr_ = err[0];

    // The keeper ends the program's group should this process and the shepherd both be killed. Without
    // one (no socket or process to be had) the shepherd still ends everything on every way out.
    (void)keep_group(started->shepherd);
    return process;
}

Subprocess::Subprocess(Subprocess&& other) noexcept
    : pid_(std::exchange(other.pid_, 0)),
      shepherd_(std::exchange(other.shepherd_, 0)),
      stdout_(std::exchange(other.stdout_, -1)),
      stderr_(std::exchange(other.stderr_, -1)),
      reaped_(std::exchange(other.reaped_, true)),
      waited_(other.waited_) {}

Subprocess::~Subprocess() {
    close_fd(stdout_);
    close_fd(stderr_);
    if (shepherd_ == 0 || reaped_) return;
    if (!waited_) terminate_tree();
    // Off the keeper's list while the id is still the shepherd's (a group it never took is no change).
    release_group(shepherd_);
    // The shepherd exits once nothing runs below it.
    while (::waitpid(shepherd_, nullptr, 0) < 0 && errno == EINTR) {
    }
}

void Subprocess::terminate_tree() {
    // The program's group id is the shepherd's, reserved for it until the destructor reaps it.
    if (shepherd_ != 0 && !reaped_) end_shepherded(shepherd_);
}

std::expected<ProcessExit, std::string> Subprocess::collect(std::size_t output_limit) {
    ProcessExit result{0, {}, {}};

    // The shepherd exits once nothing of the child's runs, which closes the pipes. Should something
    // have got away from it (a /proc it could not read) and hold them open, what is already in the
    // pipes is read for a little while once the shepherd has exited, and then the pipes are let go.
    std::optional<Clock::time_point> drain_until;
    // Reads after the drain's time are those that find output already waiting: what the child wrote
    // before it exited is kept, however late this thread gets to it; only waiting for more ends.
    int late_reads = 0;
    while (stdout_ >= 0 || stderr_ >= 0) {
        if (!drain_until && child_has_exited(shepherd_)) drain_until = Clock::now() + kDrainAfterExit;
        const bool late = drain_until && Clock::now() >= *drain_until;
        if (late && ++late_reads > kLateReads) break;
        pollfd entries[2] = {{stdout_, POLLIN, 0}, {stderr_, POLLIN, 0}};
        const int ready = ::poll(entries, 2, late ? 0 : static_cast<int>(kExitCheckInterval.count()));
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
    }
    close_fd(stdout_);
    close_fd(stderr_);

    // Wait for the shepherd's exit without reaping: the id (and so the group's) stays ours until the
    // destructor. It exits with the child's status once the child and all it started have ended.
    siginfo_t info{};
    while (::waitid(P_PID, static_cast<id_t>(shepherd_), &info, WEXITED | WNOWAIT) != 0) {
        if (errno != EINTR) return std::unexpected(std::string(system_error_text(errno)));
    }
    waited_ = true;
    terminate_tree();  // nothing is left by now, unless the shepherd itself was killed
    result.exit_code = info.si_code == CLD_EXITED ? info.si_status : 128 + info.si_status;
    return result;
}

}  // namespace kiv
