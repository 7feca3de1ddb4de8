#pragma once

// Child processes with captured output: started without a shell and without a console window, found
// on the executable search path only (never in the current directory), with standard output and
// standard error each on a pipe and standard input from the null device or from a file that holds
// the whole input before the child starts (so a child reads all of its input or never runs, even
// when this process dies while starting it; the file is the owner's only, and goes when the last
// handle to it closes). Nothing the child starts outlives its turn, wherever it goes (a session or
// process group of its own, a detached process): it is all ended when the child has exited, when the
// Subprocess is destroyed or terminate_tree() is called, and when this process ends in any way, a
// kill included. POSIX: the child runs under a shepherd process, the subreaper of everything below
// it, which kills it all and reaps it before it exits with the child's status (shepherd_posix.h);
// a keeper process, one for all children, ends the child's process group should this process and
// the shepherd both be killed. Windows: the child and everything it starts are in a job that nothing
// may leave, which is closed with this process's handles and kills what it holds.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace kiv {

// How a wait ended: the child exited by itself, or was ended by the wait (its deadline passed, or
// its caller asked it to stop).
enum class WaitEnd { Exited, TimedOut, Stopped };

struct ProcessExit {
    int exit_code;  // on POSIX, 128 + the signal number for a child ended by a signal
    std::string out;
    std::string err;
    bool out_cut = false;  // the child wrote more than the limit to standard output; the rest was dropped
    bool err_cut = false;  // the same for standard error
    WaitEnd end = WaitEnd::Exited;
};

// The bounds of a wait. At the deadline, or as soon as `stop_requested` says so (it is asked every
// WAIT_STOP_CHECK_INTERVAL from a thread of the wait's own), the child and everything it started are
// ended, and the wait returns what they wrote until then.
struct WaitLimits {
    std::size_t output_limit = SIZE_MAX;
    std::optional<std::chrono::milliseconds> timeout = std::nullopt;
    std::function<bool()> stop_requested = {};
};
inline constexpr std::chrono::milliseconds WAIT_STOP_CHECK_INTERVAL{250};

class Subprocess {
public:
    // Variables set for the child on top of this process's environment (a name given here replaces
    // the inherited value).
    using Environment = std::vector<std::pair<std::string, std::string>>;

    // Starts `program` with `args`: a program name is looked up on the search path, a path (with a
    // separator in it) is used as it is. The error says why it could not start (not found, a
    // variable that cannot be set as given, an input that could not be written whole, and where, or
    // the system refused).
    static std::expected<Subprocess, std::string> start(const std::string& program,
                                                        const std::vector<std::string>& args,
                                                        const std::optional<std::string>& input,
                                                        const Environment& environment = {});

    Subprocess(Subprocess&& other) noexcept;
    Subprocess& operator=(Subprocess&&) = delete;
    Subprocess(const Subprocess&) = delete;
    Subprocess& operator=(const Subprocess&) = delete;
    // Ends and reaps a child that was not waited for, and releases everything held for it.
    ~Subprocess();

    std::uint32_t pid() const { return pid_; }  // the child's own, not its shepherd's

    // Reads standard output and standard error to their ends at the same time (so the child never
    // blocks on a full pipe) and waits for the child to exit, within `limits`; whatever it left
    // running is ended with it. Of each stream at most `output_limit` bytes are kept: the rest is
    // read and dropped, so that a child that writes without end costs no memory. Its process id stays
    // reserved for it until this object is destroyed, so that terminate_tree() can never reach a
    // process that later received the same id. One stated rule on every system: once the child has
    // exited, or is ended, nothing it started runs on.
    std::expected<ProcessExit, std::string> wait(const WaitLimits& limits = {});

    // Ends the child and everything it started, at once, without waiting. Safe to call from another
    // thread while wait() runs, and after the child has exited.
    void terminate_tree();

private:
    Subprocess() = default;
    // The platform's part of wait(): read, reap and end the rest, without a time limit.
    std::expected<ProcessExit, std::string> collect(std::size_t output_limit);
    std::uint32_t pid_ = 0;
#ifdef _WIN32
    void* process_ = nullptr;
    void* job_ = nullptr;
    void* stdout_ = nullptr;
    void* stderr_ = nullptr;
#else
    int shepherd_ = 0;  // the child's parent, whose id is also the child's process group's
    int stdout_ = -1;
    int stderr_ = -1;
    bool reaped_ = false;
#endif
    bool waited_ = false;
};

// Readies what every child's start needs, while this process is small: on POSIX the keeper, a copy
// of this process that keeps the memory it had when it was made. For a process that starts programs
// after it has grown; does nothing on Windows.
void prepare_to_start_programs();

// Whether start() would find `program`: a name on the search path, or a path to a file that can be
// run. It may still fail to start (a file that is no program).
bool program_found(const std::string& program);

// Why `environment` cannot be handed to a child as given, or nothing: an empty name, a name holding
// "=" or NUL, a value holding NUL. In an environment block such bytes end a variable early or start
// one of their own.
std::optional<std::string> refused_environment(const Subprocess::Environment& environment);

}  // namespace kiv
