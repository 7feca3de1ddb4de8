#pragma once

// Real child processes for tests: the sleeper program built beside the test executable, started,
// waited for and ended with the platform's own calls.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace kiv::testing {

class ChildProcess {
public:
    // Starts `program` with `args`; throws std::runtime_error when it cannot be started.
    ChildProcess(const std::filesystem::path& program, const std::vector<std::string>& args);
    // Ends the child if it still runs and reaps it.
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    std::uint32_t pid() const { return pid_; }
    // Waits for the child to end and reaps it; returns its exit code (on POSIX, 128 + the signal
    // number when a signal ended it). Afterwards its pid names no process.
    int wait();

private:
    std::uint32_t pid_ = 0;
    void* handle_ = nullptr;  // the process handle on Windows
    bool reaped_ = false;
    int exit_code_ = 0;
};

// True once the process has ended, waiting up to `limit` for it. A process that has ended but is
// not reaped yet counts as ended (a POSIX zombie; a Windows process whose object a handle still
// holds), so this also bounds the wait for a ChildProcess before its wait(), and a false answer
// after a short limit tells that a ChildProcess was left running.
bool process_ends(std::uint32_t pid, std::chrono::milliseconds limit = std::chrono::seconds(10));

// The folder of the running test executable, where the helper programs are built.
std::filesystem::path test_binary_dir();

// A helper program built beside the tests, by its name without the platform's suffix.
inline std::filesystem::path helper_program(const std::string& name) {
#ifdef _WIN32
    return test_binary_dir() / (name + ".exe");
#else
    return test_binary_dir() / name;
#endif
}

// The owl command line program, built in its own folder beside the tests'.
inline std::filesystem::path owl_program() {
#ifdef _WIN32
    return test_binary_dir().parent_path() / "tools" / "cli" / "owl.exe";
#else
    return test_binary_dir().parent_path() / "tools" / "cli" / "owl";
#endif
}

// Sleeps for the seconds given as its argument, then exits 0.
inline std::filesystem::path sleeper_program() {
    return helper_program("kiv_test_sleeper");
}

}  // namespace kiv::testing
